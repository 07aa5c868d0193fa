#include "http/json_body.h"

#include "http/blocking_work.h"
#include "http/http_error.h"

namespace veltrix {
namespace {

using json = nlohmann::json;

// Above this a body is parsed off the I/O thread.
constexpr std::size_t kInlineParseBytes = 256 * 1024;

}  // namespace

boost::asio::awaitable<json> readJsonBody(HttpRequest& request, JsonLimits limits) {
  co_await request.readBody(limits.maxBytes);
  if (!request.body) throw HttpError(400, "Missing JSON body");
  JsonParseResult result;
  if (request.body->size() <= kInlineParseBytes) {
    result = parseBoundedJson(*request.body, limits);
  } else {
    auto job = [text = *request.body, limits] { return parseBoundedJson(text, limits); };
    result = co_await runBlocking(std::move(job));
  }
  if (!result) throw result.status == 413 ? HttpError(413) : HttpError(result.status, result.error);
  co_return std::move(*result.value);
}

}  // namespace veltrix
