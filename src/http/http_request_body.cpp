/*
 * Empties bodyReader before awaiting it, so a repeated or overlapping call returns at once.
 */
#include "http/http_request.h"

namespace veltrix {

boost::asio::awaitable<void> HttpRequest::readBody(std::size_t maxBytes) {
  if (!bodyReader) co_return;
  auto reader = std::move(bodyReader);
  bodyReader = nullptr;
  co_await reader(maxBytes);
}

}  // namespace veltrix
