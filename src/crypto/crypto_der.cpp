/*
 * Builds and takes apart the DER wrappers around PKCS#1 RSA keys, and handles their PEM text form.
 * Wrapping works from the inside out, since derTLV needs the finished content to write its length.
 * Unwrapping walks forward with one position: readElement leaves it at an element's content, and
 * the caller adds the length to reach the next element.
 */
#include "crypto/crypto_der.h"

#include <limits>

namespace veltrix::CryptoHelper {
namespace {

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Reads the tag byte `tag` and the length after it at `pos`. Answers the
// content length when the tag matches, the length is valid and the content
// lies inside the data; `pos` is then at the first content byte.
std::optional<std::size_t> readElement(std::span<const std::uint8_t> data, std::size_t& pos, std::uint8_t tag) {
  if (pos >= data.size() || data[pos] != tag) return std::nullopt;
  ++pos;
  auto length = readDerLength(data, pos);
  // pos is at most data.size() here, so the subtraction cannot wrap, and a length that passes also
  // fits the cast below.
  if (!length || *length > data.size() - pos) return std::nullopt;
  return static_cast<std::size_t>(*length);
}

}  // namespace

Bytes derTLV(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out{tag};
  std::size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    Bytes lengthBytes;
    // The lowest byte is taken first and each one goes in at the front, so the result is
    // big-endian without leading zeros: 300 becomes 01 2C, after a count byte of 0x82.
    for (std::size_t v = length; v > 0; v >>= 8) lengthBytes.insert(lengthBytes.begin(), static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | lengthBytes.size()));
    append(out, lengthBytes);
  }
  append(out, content);
  return out;
}

std::optional<std::uint64_t> readDerLength(std::span<const std::uint8_t> data, std::size_t& pos) {
  if (pos >= data.size()) return 0;
  std::uint8_t first = data[pos++];
  if (first < 0x80) return first;
  std::size_t count = first & 0x7F;
  std::uint64_t length = 0;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= data.size()) return 0;
    // Checked before the shift: a value of at most 2^55 - 1 can take one more byte and still stay
    // within 2^63 - 1.
    if (length > (kMax >> 8)) return std::nullopt;
    length = (length << 8) | data[pos++];
  }
  return length;
}

Bytes wrapPKCS1AsSPKI(std::span<const std::uint8_t> pkcs1) {
  Bytes bitString{0x00};  // no unused bits
  append(bitString, pkcs1);
  // rsaOidSpki goes in without derTLV, so it has to be a complete element already.
  Bytes inner(rsaOidSpki.begin(), rsaOidSpki.end());
  append(inner, derTLV(0x03, bitString));
  return derTLV(0x30, inner);
}

Bytes wrapPKCS1AsPKCS8Private(std::span<const std::uint8_t> pkcs1) {
  Bytes inner{0x02, 0x01, 0x00};  // version 0
  append(inner, rsaOidSpki);
  append(inner, derTLV(0x04, pkcs1));
  return derTLV(0x30, inner);
}

std::optional<Bytes> unwrapSPKIPublic(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return std::nullopt;
  std::size_t pos = 1;
  if (!readDerLength(der, pos)) return std::nullopt;
  auto algorithm = readElement(der, pos, 0x30);
  if (!algorithm) return std::nullopt;
  pos += *algorithm;
  auto bitString = readElement(der, pos, 0x03);
  // The test for an empty content has to come before der[pos] is read. That first byte counts the
  // unused bits, must be 0 and is left out of the returned key.
  if (!bitString || *bitString == 0 || der[pos] != 0x00) return std::nullopt;
  return Bytes(der.begin() + pos + 1, der.begin() + pos + *bitString);
}

std::optional<Bytes> unwrapPKCS8Private(std::span<const std::uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return std::nullopt;
  std::size_t pos = 1;
  if (!readDerLength(der, pos)) return std::nullopt;
  auto version = readElement(der, pos, 0x02);
  if (!version) return std::nullopt;
  pos += *version;
  auto algorithm = readElement(der, pos, 0x30);
  if (!algorithm) return std::nullopt;
  pos += *algorithm;
  auto octetString = readElement(der, pos, 0x04);
  if (!octetString) return std::nullopt;
  // An OCTET STRING has no leading count byte, so its whole content is the key.
  return Bytes(der.begin() + pos, der.begin() + pos + *octetString);
}

std::string pemFormat(std::span<const std::uint8_t> der, std::string_view label) {
  std::string body = base64Encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    if (i > 0) pem += '\n';
    // append stops at the end of body, so 100 characters give lines of 64 and 36.
    pem.append(body, i, 64);
  }
  pem += "\n-----END " + std::string(label) + "-----";
  return pem;
}

std::string stripPemArmor(std::string_view text) {
  std::string out(text);
  auto removeAll = [&out](const std::string& line) {
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at)) out.erase(at, line.size());
  };
  for (std::string_view label : {"PUBLIC KEY", "PRIVATE KEY", "RSA PRIVATE KEY", "RSA PUBLIC KEY"}) {
    removeAll("-----BEGIN " + std::string(label) + "-----");
    removeAll("-----END " + std::string(label) + "-----");
  }
  // White space goes last, because the armor lines contain spaces themselves and would no longer
  // match without them.
  std::erase_if(out, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
  return out;
}

}  // namespace veltrix::CryptoHelper
