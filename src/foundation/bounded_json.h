#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// Bounds of a JSON text from outside (a client, the page, the network).
// Parsing is linear in the size and its memory is bounded by size and depth,
// so a hostile text can cost no more than these allow; the depth bound also
// keeps the value within reach of code that recurses once per level (copying,
// comparing, writing it out).
struct JsonLimits {
  std::size_t maxBytes = 64 * 1024;
  int maxDepth = 64;  // nested arrays and objects; a scalar alone has depth 0

  // Depth alone, for a text whose size was bounded where it arrived.
  static JsonLimits depthOnly(int maxDepth) { return {std::numeric_limits<std::size_t>::max(), maxDepth}; }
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
