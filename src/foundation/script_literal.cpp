/*
 * Turns native text and JSON values into source text for a script. A value is first checked as a
 * whole for non-finite numbers, then written recursively into one output string, with each text
 * and object key passing through the string escaper. The escaper decodes UTF-8 one code point at a
 * time, so its decisions rest on characters, while ordinary ones are copied as their original
 * bytes.
 */
#include "foundation/script_literal.h"

#include "foundation/text.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace veltrix {
namespace {

void appendEscape(std::string& out, std::uint32_t codePoint) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(codePoint >> shift) & 0xF];
  }
}

// Walks arrays and objects to any depth; iterating over an object yields its values, which is
// enough as keys are texts.
bool isFinite(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : value) {
        if (!isFinite(item)) {
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

// Appends to one shared string instead of joining partial results. Null and the kinds without a
// case of their own, such as binary, are written as "null".
void appendValue(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      out += jsonStringLiteral(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += jsonStringLiteral(key);
        out += ':';
        appendValue(out, item);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // nlohmann writes the shortest round-trip form and keeps ".0".
      out += value.dump();
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string jsonStringLiteral(std::string_view text, LiteralUse use) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = text::decodeUtf8(text, pos);
    if (!decoded) {
      out += "\xEF\xBF\xBD";  // U+FFFD for the offending byte
      // Skips a single byte, so decoding resumes at the next one and a valid character right after
      // a bad byte is kept. Each byte rejected here gives its own U+FFFD.
      ++pos;
      continue;
    }
    const auto [cp, length] = *decoded;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // U+2028 and U+2029 count as line ends in older JavaScript, where they would break a
        // string literal though JSON allows them.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
            (cp == '<' && use == LiteralUse::htmlScript)) {
          appendEscape(out, cp);
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string scriptValueLiteral(const nlohmann::json& value) {
  // Checked before anything is written, since one bad number voids the whole result: [1, NaN]
  // gives "null", not "[1,null]".
  if (!isFinite(value)) {
    return "null";
  }
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace veltrix
