#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrix {

class HttpRequest;

// The JSON body of a page-driving request: a top-level object or array of at
// most kMaxBytes and kMaxDepth levels. Anything else (a bare scalar at the
// top, broken JSON, too deep, too large) answers none with a description in
// `error`. Any thread.
struct JsonBody {
  static constexpr std::size_t kMaxBytes = 1 << 20;
  static constexpr int kMaxDepth = 64;

  static std::optional<nlohmann::json> parse(std::string_view body, std::string& error);
  // The request's body so parsed into `out` (none for no or an empty body);
  // false, logged as "<who>: invalid JSON body: <error>", when it does not
  // parse. A body over kMaxBytes throws HttpError(413).
  static bool read(const HttpRequest& request, const char* who, std::optional<nlohmann::json>& out);

  // A text field: only a JSON string counts.
  static std::optional<std::string> text(const nlohmann::json& object, const char* key);
  // A boolean field: a JSON boolean, or the number 0 (false) or 1 (true).
  static std::optional<bool> boolean(const nlohmann::json& object, const char* key);
};

}  // namespace veltrix
