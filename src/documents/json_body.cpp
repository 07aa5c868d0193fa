#include "documents/json_body.h"

#include "foundation/log.h"
#include "http/bounded_json.h"
#include "http/http_error.h"
#include "http/http_request.h"

namespace veltrix {

std::optional<nlohmann::json> JsonBody::parse(std::string_view body, std::string& error) {
  auto result = parseBoundedJson(body, JsonLimits{kMaxBytes, kMaxDepth});
  if (!result) {
    error = result.error;
    return std::nullopt;
  }
  if (!result.value->is_object() && !result.value->is_array()) {
    error = "the top level is neither an object nor an array";
    return std::nullopt;
  }
  return std::move(result.value);
}

bool JsonBody::read(const HttpRequest& request, const char* who, std::optional<nlohmann::json>& out) {
  out.reset();
  if (!request.body || request.body->empty()) return true;
  if (request.body->size() > kMaxBytes) throw HttpError(413);
  std::string error;
  out = parse(*request.body, error);
  if (!out) Log().error(std::string(who) + ": invalid JSON body: " + error);
  return out.has_value();
}

std::optional<std::string> JsonBody::text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> JsonBody::boolean(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) {
    const double number = it->get<double>();
    if (number == 0) return false;
    if (number == 1) return true;
  }
  return std::nullopt;
}

}  // namespace veltrix
