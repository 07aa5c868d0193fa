/*
 * Byte-level text helpers that depend on no locale. decodeUtf8() holds the rules for a well-formed
 * sequence, and isValidUtf8() walks a text by the lengths it answers. lowerCase() and
 * utf8PrefixLength() do not use it: the first asks GLib whether the text is valid, the second
 * looks only at continuation bytes.
 */
#include "foundation/text.h"

#include <glib.h>

namespace veltrix::text {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view value, std::string_view characters) {
  const auto first = value.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  // A character outside the set exists here, so find_last_not_of() cannot fail and the length is
  // at least 1.
  return value.substr(first, value.find_last_not_of(characters) - first + 1);
}

std::string lowerCase(std::string_view text) {
  const auto size = static_cast<gssize>(text.size());
  gchar* lowered = g_utf8_validate(text.data(), size, nullptr) ? g_utf8_strdown(text.data(), size)
                                                                : g_ascii_strdown(text.data(), size);
  std::string result(lowered);
  g_free(lowered);
  return result;
}

// The lead byte gives the length and the first bits, and each continuation byte adds six more. For
// E2 82 AC the value goes 2, then 130, then 8364 (U+20AC).
std::optional<Utf8Char> decodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Written as a subtraction from the size so that a sequence cut off by the end of the text is
  // refused before its bytes are read.
  if (length > text.size() - pos) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // `minimum` catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Utf8Char{value, length};
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs need no decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto decoded = decodeUtf8(text, pos);
    if (!decoded) return false;
    pos += decoded->length;
  }
  return true;
}

std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // The text is longer than `maxBytes`, so text[keep], the first byte dropped, can be read. If it
  // continues a sequence, the cut moves back to that sequence's lead byte: C3 A9 with a limit of 1
  // keeps 0 bytes.
  std::size_t keep = maxBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return keep;
}

}  // namespace veltrix::text
