#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/crypto_base64.h"

// The small DER and PEM codec of the server's cryptography. OpenSSL hands out
// and takes bare PKCS#1 RSA keys; clients exchange SubjectPublicKeyInfo
// (RFC 5280) and PKCS#8 (RFC 5208) forms. The wrapping and unwrapping between
// them is done here, byte by byte. Stateless; callable from any thread.
namespace veltrix::CryptoHelper {

// AlgorithmIdentifier of rsaEncryption (1.2.840.113549.1.1.1) with NULL
// parameters, used by both key wrappings.
inline constexpr std::array<std::uint8_t, 15> rsaOidSpki = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// One DER element: the tag, the length (short form below 128, otherwise the
// long form with the fewest length bytes), the content.
Bytes derTLV(std::uint8_t tag, std::span<const std::uint8_t> content);

// Reads the DER length at `pos` and advances `pos` past it. Answers 0 when
// `pos` is at the end (pos unchanged), for the length byte 0x80, and when the
// data ends inside a long-form length. None when the length does not fit in
// a signed 64-bit value: the element it belongs to is then invalid.
std::optional<std::uint64_t> readDerLength(std::span<const std::uint8_t> data, std::size_t& pos);

// PKCS#1 RSAPublicKey -> SubjectPublicKeyInfo.
Bytes wrapPKCS1AsSPKI(std::span<const std::uint8_t> pkcs1);
// PKCS#1 RSAPrivateKey -> PKCS#8 PrivateKeyInfo (version 0, no attributes).
Bytes wrapPKCS1AsPKCS8Private(std::span<const std::uint8_t> pkcs1);

// The BIT STRING content of a SubjectPublicKeyInfo (the AlgorithmIdentifier
// is not examined), or none when the bytes are no SubjectPublicKeyInfo.
// Never reads outside `der`.
std::optional<Bytes> unwrapSPKIPublic(std::span<const std::uint8_t> der);
// The OCTET STRING content of a PKCS#8 PrivateKeyInfo (version and
// AlgorithmIdentifier not examined), or none. Never reads outside `der`.
std::optional<Bytes> unwrapPKCS8Private(std::span<const std::uint8_t> der);

// PEM text (RFC 7468): the begin line, the base64 body in lines of 64
// characters, the end line. No line feed follows the end line.
std::string pemFormat(std::span<const std::uint8_t> der, std::string_view label);

// The base64 body of PEM text: the begin and end lines of the labels
// PUBLIC KEY, PRIVATE KEY, RSA PRIVATE KEY and RSA PUBLIC KEY and every
// white-space character removed. Bare base64 passes through unchanged apart
// from its white space.
std::string stripPemArmor(std::string_view text);

}  // namespace veltrix::CryptoHelper
