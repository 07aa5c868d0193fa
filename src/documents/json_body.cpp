#include "documents/json_body.h"

#include "foundation/log.h"
#include "server/http_error.h"
#include "server/http_request.h"

namespace veltrix {

std::optional<nlohmann::json> JsonBody::parse(std::string_view body, std::string& error) {
  if (body.size() > kMaxBytes) {
    error = "larger than " + std::to_string(kMaxBytes) + " bytes";
    return std::nullopt;
  }
  bool tooDeep = false;
  // Values below the limit are dropped as they are parsed, so a deep body
  // never becomes a deep value that later recursion would walk.
  const nlohmann::json::parser_callback_t limitDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t,
                                                                  nlohmann::json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  try {
    auto value = nlohmann::json::parse(body, limitDepth);
    if (tooDeep) {
      error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return std::nullopt;
    }
    if (!value.is_object() && !value.is_array()) {
      error = "the top level is neither an object nor an array";
      return std::nullopt;
    }
    return value;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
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
