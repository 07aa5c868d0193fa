#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrix {

// Where a literal ends up. Inside an HTML document's script element "<" is
// escaped as well, so that no text can close the element or open a comment.
enum class LiteralUse { script, htmlScript };

// The one way native text is written into a page script: a double-quoted
// JavaScript (and JSON) string literal that cannot fail and cannot end early.
// Invalid UTF-8 becomes U+FFFD; "\", '"', control characters (C0, DEL, C1),
// U+2028 and U+2029 are escaped.
std::string jsonStringLiteral(std::string_view text, LiteralUse use = LiteralUse::script);

// The script literal of a command's result: null, true/false, integers in
// decimal, floating-point numbers in their shortest round-trip form with a
// fraction or exponent (1.0), texts through jsonStringLiteral, arrays and
// objects as compact JSON whose texts go through jsonStringLiteral too.
// Non-finite numbers, alone or inside an array or object, give "null".
std::string scriptValueLiteral(const nlohmann::json& value);

}  // namespace veltrix
