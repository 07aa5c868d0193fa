/*
 * Implements the transport-independent parts of the client, with perform() waiting on a future
 * that start()'s callback fills.
 */
#include "net/http_client.h"

#include <atomic>
#include <future>

namespace veltrix::net {

std::optional<std::string> HttpResponse::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

HttpResult HttpClient::perform(HttpRequest request) {
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto result = promise->get_future();
  // The promise is shared because std::function needs a copyable callable.
  start(std::move(request), [promise](HttpResult answer) { promise->set_value(std::move(answer)); });
  return result.get();
}

std::uint64_t HttpClient::newQueue() {
  static std::atomic<std::uint64_t> last{0};
  // Starts at 1, so the default queue 0 is never handed out.
  return ++last;
}

}  // namespace veltrix::net
