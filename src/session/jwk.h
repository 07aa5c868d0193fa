#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto_helper.h"

// The documents of OpenID discovery and the RSA keys they publish. Stateless;
// callable from any thread.
namespace veltrix::CryptoHelper {

// One key of a key set. Every member is required text; `kty` is read but
// never used.
struct JWKey {
  std::string kid;
  std::string n;  // modulus, base64url
  std::string e;  // public exponent, base64url
  std::string kty;
};

// The key-set document: {"keys": [JWKey...]}.
struct JWKS {
  std::vector<JWKey> keys;
};

// The OpenID configuration document; only "jwks_uri" is read.
struct OIDCConfig {
  std::string jwks_uri;
};

// Thrown when a document is not JSON or does not have the required shape.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decoders: member names match exactly, other members are ignored, and a
// required member that is missing or not text fails the whole document
// (a key set with one key that lacks "n" is undecodable). Throw DocumentError.
JWKS decodeJWKS(std::string_view json);
OIDCConfig decodeOIDCConfig(std::string_view json);

// Base64url: "-" and "_" read as "+" and "/", "=" appended up to a multiple
// of four characters, then strict standard base64 (so 4k+1 characters, white
// space or any other stray character fail). None on failure.
std::optional<Bytes> base64UrlDecode(std::string_view text);

// The bytes as the content of a non-negative DER INTEGER: a 0x00 is put in
// front when the first byte is 0x80 or more; empty input stays empty.
Bytes ensureUnsignedInteger(std::span<const std::uint8_t> bytes);

// An RSA public key from a key's base64url modulus and exponent, built as a
// PKCS#1 RSAPublicKey. Throws keyImportFailed when either text does not
// decode, and what createRsaKey throws when the key is refused.
KeyPtr importPublicKey(std::string_view modulusB64URL, std::string_view exponentB64URL);

}  // namespace veltrix::CryptoHelper
