#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/crypto_base64.h"
#include "crypto/crypto_der.h"
#include "crypto/local_protocol_tags.h"

namespace veltrix {

// One RSA key pair as text: the public key as SubjectPublicKeyInfo PEM
// ("PUBLIC KEY"), the private key as PKCS#8 PEM ("PRIVATE KEY").
struct CryptoKeyPair {
  std::string publicKeyPem;
  std::string privateKeyPem;
};

// The error of the server's cryptography. what() is its text form: the case
// name, followed for a case with a message by the message in double quotes
// inside parentheses, e.g. decryptionFailed("RSA decrypt failed").
class CryptoError : public std::exception {
 public:
  enum class Kind {
    decryptionFailed,
    invalidPayload,
    jwtInvalid,
    keyImportFailed,
    verificationFailed,
    oidcDiscoveryFailed,
  };

  static CryptoError decryptionFailed(std::string message) { return {Kind::decryptionFailed, std::move(message)}; }
  static CryptoError invalidPayload(std::string message) { return {Kind::invalidPayload, std::move(message)}; }
  static CryptoError jwtInvalid(std::string message) { return {Kind::jwtInvalid, std::move(message)}; }
  static CryptoError keyImportFailed() { return {Kind::keyImportFailed, std::nullopt}; }
  static CryptoError verificationFailed() { return {Kind::verificationFailed, std::nullopt}; }
  static CryptoError oidcDiscoveryFailed() { return {Kind::oidcDiscoveryFailed, std::nullopt}; }

  Kind kind() const { return kind_; }
  const std::optional<std::string>& message() const { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  CryptoError(Kind kind, std::optional<std::string> message);

  Kind kind_;
  std::optional<std::string> message_;
  std::string text_;
};

// An error reported by OpenSSL (or the system's random generator), passed on
// unchanged; what() is OpenSSL's description of it.
class CryptoSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's cryptography: one-time RSA key pairs, key import from PEM,
// hybrid decryption, RSA signature and session-token checks, plus the digest
// and random helpers of the session handshake. Every function is stateless
// and may be called from any thread at the same time as any other.
namespace CryptoHelper {

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
// An OpenSSL key object, owned.
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The fixed text that every session token's decoded payload begins with:
// ten ASCII characters, the last a space, agreed with the clients.
inline constexpr std::string_view sessionTokenTag = LocalProtocol::sessionTokenTag;

// A fresh RSA 2048-bit key pair, kept nowhere but in the answer.
// Throws CryptoSystemError, or CryptoError::keyImportFailed when OpenSSL
// reports no error.
CryptoKeyPair generateKeyPair();

// Opens the hybrid blob: bytes 0..255 the 32-byte AES key under RSA-OAEP
// (SHA-256, MGF1 SHA-256, empty label), then the 12-byte GCM nonce, the
// AES-256-GCM ciphertext and the 16-byte tag; no additional data. Answers the
// plaintext, which must be UTF-8. Throws, in the order of the checks:
// invalidPayload("hybridCipher too short") below 285 bytes; the key import's
// error; decryptionFailed with OpenSSL's description or "RSA decrypt failed";
// invalidPayload("AES key size <n> != 32"); CryptoSystemError when GCM
// authentication fails; decryptionFailed("plaintext is not UTF-8").
std::string decryptHybridToken(std::string_view privateKeyPem, std::span<const std::uint8_t> hybridCipher);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data` (the message, not a digest).
// False on any fault, never throws.
bool verifySignature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                     std::string_view publicKeyPem) noexcept;
bool verifySignature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                     EVP_PKEY* publicKey) noexcept;

// Session id to the session's public key PEM, or none. It does its own
// locking and may have side effects (the session store refreshes the
// session's last use).
using PublicKeyLookup = std::function<std::optional<std::string>(const std::string& sessionId)>;

// Checks "<session id>.<payload base64>.<signature base64>": both parts
// strict base64, the payload UTF-8 beginning with sessionTokenTag, the
// signature made with the session's key over the decoded payload. The lookup
// is asked once the two parts have decoded. False on any fault, never throws.
bool verifySessionToken(std::string_view token, const PublicKeyLookup& getPublicKey) noexcept;

// Reads a public key: SubjectPublicKeyInfo or bare PKCS#1, PEM (any of the
// armour labels stripPemArmor knows) or bare base64, white space anywhere.
// Throws keyImportFailed for text that is not base64, CryptoSystemError (or
// keyImportFailed) for bytes that are no RSA key.
KeyPtr importPublicKeyFromPem(std::string_view text);
// The same for a private key: PKCS#8 or bare PKCS#1.
KeyPtr importPrivateKeyFromPem(std::string_view text);

// The smallest session key the handshake takes: whoever can factor a shorter
// modulus can make that session's tokens.
inline constexpr int kMinSessionKeyBits = 2048;
// A client's session public key as importPublicKeyFromPem reads it, or null
// when it does not import or its modulus is under kMinSessionKeyBits. Never
// throws.
KeyPtr importSessionPublicKey(std::string_view text) noexcept;

enum class KeyClass { publicKey, privateKey };
// An RSA key from its PKCS#1 DER: exactly one RSAPublicKey, or one
// RSAPrivateKey (a PKCS#8 PrivateKeyInfo is read too), with no bytes after it.
// Throws CryptoSystemError, or keyImportFailed when OpenSSL reports no error.
KeyPtr createRsaKey(std::span<const std::uint8_t> pkcs1, KeyClass keyClass);

// SHA-256 digest (32 bytes).
Bytes sha256(std::span<const std::uint8_t> data);
// Each byte as two lower-case hexadecimal digits, no separators.
std::string hexLower(std::span<const std::uint8_t> bytes);
// `count` bytes from the secure random generator; throws CryptoSystemError
// when the generator fails, never answers unchecked bytes.
Bytes randomBytes(std::size_t count);

// The first error on this thread's OpenSSL error queue as text (empty when
// there is none); clears the queue.
std::string takeOpenSslError();

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace CryptoHelper
}  // namespace veltrix
