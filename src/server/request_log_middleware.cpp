#include "server/request_log_middleware.h"

#include <chrono>
#include <exception>
#include <string>

#include "foundation/log.h"

namespace veltrix {
namespace {

// The path as it may be logged. A path component may carry a whole URL,
// encoded ("/api/open/<download URL>"), whose query and fragment hold the
// secrets of pre-authenticated links: an encoded "?" or "#" ends the logged
// path.
std::string loggedPath(const std::string& raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    const char a = raw[i + 1];
    const char b = static_cast<char>(raw[i + 2] | 0x20);
    if ((a == '3' && b == 'f') || (a == '2' && b == '3')) return raw.substr(0, i);
  }
  return raw;
}

}  // namespace

boost::asio::awaitable<HttpResponse> RequestLogMiddleware::respond(HttpRequest& request, Next next) {
  const auto start = std::chrono::steady_clock::now();
  const std::string origin = request.header("Origin").value_or("-");
  const auto tail = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return "[origin=" + origin + ", " + std::to_string(ms) + "ms]";
  };
  const std::string prefix = "HTTP " + request.method() + " " + loggedPath(request.path().raw());

  std::exception_ptr failure;
  try {
    HttpResponse response = co_await next(request);
    Log().info(prefix + " -> " + std::to_string(response.status) + " " + tail());
    co_return response;
  } catch (...) {
    failure = std::current_exception();
  }
  std::string description = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
  }
  Log().warning(prefix + " THREW [" + description + "] " + tail());
  std::rethrow_exception(failure);
}

}  // namespace veltrix
