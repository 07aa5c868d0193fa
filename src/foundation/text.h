#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix::text {

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

// ASCII case-insensitive equality (header names, tokens, digests).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `value` without the `characters` at both ends (by default the C locale's
// white space).
std::string_view trim(std::string_view value, std::string_view characters = " \t\n\v\f\r");

// Unicode lower case (GLib's full case mapping) for valid UTF-8; ASCII lower
// case for anything else.
std::string lowerCase(std::string_view text);

struct Utf8Char {
  std::uint32_t codePoint;
  std::size_t length;
};

// The UTF-8 sequence at `pos`, or none where the bytes there do not start a
// well-formed one (overlong forms, surrogates and values above U+10FFFF
// included). `pos` must lie inside `text`.
std::optional<Utf8Char> decodeUtf8(std::string_view text, std::size_t pos);

// Well-formed UTF-8 throughout; NUL bytes are allowed.
bool isValidUtf8(std::string_view text);

// How many bytes of `text`, at most `maxBytes`, can be kept without ending
// inside a UTF-8 sequence.
std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes);

}  // namespace veltrix::text
