#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// Bounds of a JSON text that a client sends. Parsing is linear in the size
// and its memory is bounded by size and depth, so a hostile text can cost no
// more than these allow.
struct JsonLimits {
  std::size_t maxBytes = 64 * 1024;
  int maxDepth = 64;  // nested arrays and objects; a scalar alone has depth 0
};

// What parsing a bounded JSON text gave: the value, or why there is none.
struct JsonParseResult {
  std::optional<nlohmann::json> value;
  int status = 0;     // 0 on success; 413 over maxBytes, 400 otherwise
  std::string error;  // what went wrong, for the client and the log

  explicit operator bool() const { return value.has_value(); }
};

// Parses `text` within `limits`: strict JSON (RFC 8259, no comments), one
// value with nothing but white space after it. Never throws. Any thread.
JsonParseResult parseBoundedJson(std::string_view text, const JsonLimits& limits = {});

}  // namespace veltrix
