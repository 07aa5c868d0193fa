/*
 * Answers a request with a JSON object, once a recursive walk over the whole value has found
 * nothing that lacks a faithful JSON text. The check must come before dump(), which throws on
 * invalid UTF-8 and writes NaN or infinity as null.
 */
#include "http/json_responder.h"

#include <cmath>

#include "foundation/text.h"
#include "http/http_error.h"

namespace veltrix {
namespace {

bool isWritable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::string:
      return text::isValidUtf8(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!text::isValidUtf8(key) || !isWritable(member)) return false;
      }
      return true;
    case nlohmann::json::value_t::array:
      for (const auto& element : value) {
        if (!isWritable(element)) return false;
      }
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace

HttpResponse respond(const nlohmann::json& json, int status, const HttpRequest& /*request*/) {
  // The walk accepts arrays and scalars, so the top level needs its own test: [1] is writable yet
  // gives 500.
  if (!json.is_object() || !isWritable(json)) throw HttpError(500);
  HttpResponse response(status);
  response.setHeader("Content-Type", "application/json");
  response.body = json.dump();
  return response;
}

}  // namespace veltrix
