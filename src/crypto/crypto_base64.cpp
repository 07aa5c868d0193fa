/*
 * Turns bytes into padded Base64 text and back. Both directions share one alphabet, from which the
 * reverse table is computed at compile time. Both decoders end in the same internal routine: the
 * strict one passes the text as it came, while the lenient one first filters it into a copy and
 * waives the check on leftover bits.
 */
#include "crypto/crypto_base64.h"

#include <array>

namespace veltrix::CryptoHelper {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character, -1 for every other byte.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of "A", so entries left at zero would make unknown bytes decode as "A"; -1
  // marks them as invalid.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = makeDecodeTable();

bool isAlphabet(char c) { return kDecode[static_cast<unsigned char>(c)] >= 0; }

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // A single last byte 0x21 gives the values 8 and 16, so "IQ=="; the two bytes 0x21 0x15 give
    // 8, 17 and 20, so "IRU=".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

std::optional<Bytes> decode(std::string_view text, bool canonical) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  }
  const std::size_t dataChars = text.size() - padding;
  // Four characters at a time into a buffer of the final size: page chunks
  // of several megabytes pass through here.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Only two or three characters can remain after the whole groups, so the division rounds 12 bits
  // down to 1 byte and 18 bits to 2, which is exactly what the loops write.
  Bytes out(dataChars * 6 / 8);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= dataChars; i += 4) {
    const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    // -1 has its sign bit set, so the OR is negative as soon as one of the four is invalid. A "="
    // before the final padding is refused here or in the loop below.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) |
                            std::uint32_t(d);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < dataChars; ++i) {
    const int value = kDecode[in[i]];
    if (value < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  // The bits below the last whole byte must be zero ("IRU=", never "IRV="),
  // so that every byte string has exactly one strict encoding.
  if (canonical && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Bytes> base64DecodeStrict(std::string_view text) { return decode(text, true); }

std::optional<Bytes> base64DecodeLenient(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (isAlphabet(c) || c == '=') kept += c;
  }
  return decode(kept, false);
}

}  // namespace veltrix::CryptoHelper
