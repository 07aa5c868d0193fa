#include "http/request_log_middleware.h"

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "foundation/log.h"
#include "foundation/text.h"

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

// A client's text (path, origin) goes into the line cut to this many bytes:
// a flood of requests with heads of tens of KiB would otherwise fill the log
// at that size even at the throttle's rate of lines.
constexpr std::size_t kMaxLoggedText = 256;

std::string clipped(std::string value) {
  if (value.size() <= kMaxLoggedText) return value;
  const std::size_t total = value.size();
  value.resize(text::utf8PrefixLength(value, kMaxLoggedText));
  return value + "... (" + std::to_string(total) + " bytes)";
}

}  // namespace

RequestLogMiddleware::RequestLogMiddleware(std::shared_ptr<RequestLogThrottle> throttle)
    : throttle_(std::move(throttle)) {}

boost::asio::awaitable<HttpResponse> RequestLogMiddleware::respond(HttpRequest& request, Next next) {
  const auto start = std::chrono::steady_clock::now();
  const std::string origin = clipped(request.header("Origin").value_or("-"));
  const auto tail = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return "[origin=" + origin + ", " + std::to_string(ms) + "ms]";
  };
  const auto prefix = [&] { return "HTTP " + request.method() + " " + clipped(loggedPath(request.path().raw())); };

  const auto executor = co_await boost::asio::this_coro::executor;
  std::exception_ptr failure;
  try {
    HttpResponse response = co_await next(request);
    const std::string status = std::to_string(response.status);
    throttle_->write(LogLevel::info, prefix() + " -> " + status + " " + tail(), status, true, executor);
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
  throttle_->write(LogLevel::warning, prefix() + " THREW [" + description + "] " + tail(), "threw", true, executor);
  std::rethrow_exception(failure);
}

}  // namespace veltrix
