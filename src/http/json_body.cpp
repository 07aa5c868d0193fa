/*
 * Turns a request's body into JSON for route handlers and reads typed fields out of it. Both
 * readers await readBody() with the caller's byte limit before they look at the body, then share
 * one parse step that picks the thread by size. They differ in failure: one returns status and
 * error text as data, the other throws HttpError.
 */
#include "http/json_body.h"

#include <memory>

#include "http/blocking_work.h"
#include "http/http_error.h"

namespace veltrix {
namespace {

using json = nlohmann::json;

// Above this a body is parsed off the I/O thread.
constexpr std::size_t kInlineParseBytes = 256 * 1024;

// Parses the body that `request` holds.
boost::asio::awaitable<JsonParseResult> parseBody(const HttpRequest& request, JsonBodyOptions options) {
  JsonParseResult result;
  if (request.body->size() <= kInlineParseBytes) {
    result = parseBoundedJson(*request.body, options.limits);
  } else {
    // The job keeps its own copy of the text.
    auto job = [text = std::make_shared<const std::string>(*request.body), limits = options.limits] {
      return parseBoundedJson(*text, limits);
    };
    result = co_await runBlocking(request, std::move(job));
  }
  // With containerOnly a body such as 5 parses, then becomes a 400 here; dropping the value keeps
  // a failed result from carrying one.
  if (result && options.containerOnly && !result.value->is_object() && !result.value->is_array()) {
    result.value.reset();
    result.status = 400;
    result.error = "the top level is neither an object nor an array";
  }
  co_return result;
}

}  // namespace

boost::asio::awaitable<JsonBodyResult> takeJsonBody(HttpRequest& request, JsonBodyOptions options) {
  co_await request.readBody(options.limits.maxBytes);
  if (!request.body || request.body->empty()) co_return JsonBodyResult{};
  JsonParseResult parsed = co_await parseBody(request, options);
  co_return JsonBodyResult{std::move(parsed.value), parsed.status, std::move(parsed.error)};
}

boost::asio::awaitable<json> readJsonBody(HttpRequest& request, JsonLimits limits) {
  co_await request.readBody(limits.maxBytes);
  // Only a null body stops here; an empty one goes on to the parser, unlike in takeJsonBody.
  if (!request.body) throw HttpError(400, "Missing JSON body");
  JsonParseResult result = co_await parseBody(request, JsonBodyOptions{limits});
  if (!result) throw result.status == 413 ? HttpError(413) : HttpError(result.status, result.error);
  co_return std::move(*result.value);
}

std::optional<std::string> jsonText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> jsonBoolean(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) {
    // Read as a double, 1 and 1.0 both give true, while 2 or 0.5 falls through to nullopt.
    const double number = it->get<double>();
    if (number == 0) return false;
    if (number == 1) return true;
  }
  return std::nullopt;
}

}  // namespace veltrix
