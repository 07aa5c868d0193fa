#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 of the server's cryptography: the standard alphabet with padding
// (RFC 4648, section 4). Stateless; callable from any thread.
namespace veltrix::CryptoHelper {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet, padded, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict decoding, for texts that clients must send exactly: the length is a
// multiple of four, "=" appears only as one or two final padding characters,
// and every other character is from the standard alphabet (no white space,
// no URL-safe "-" or "_"), and the unused bits of the last character are
// zero, so a text decodes only when it is the one encoding of its bytes.
// None when the text breaks any of these rules.
std::optional<Bytes> base64DecodeStrict(std::string_view text);

// Lenient decoding, for key bodies that may carry line breaks or stray
// characters: every character that is neither in the standard alphabet nor
// "=" is skipped; what remains must then decode strictly (padding included),
// except that non-zero unused bits in the last character are ignored.
std::optional<Bytes> base64DecodeLenient(std::string_view text);

}  // namespace veltrix::CryptoHelper
