/*
 * Carries out the key, token, digest and random operations on top of OpenSSL's EVP interface. A
 * key given as text loses its armour, is decoded from base64 and, when wrapped, is reduced to its
 * inner PKCS#1 bytes before createRsaKey parses it; decryption and signature checks work on the
 * resulting key object. The throwing functions turn OpenSSL's error queue into exceptions, while
 * the noexcept ones answer false or null. That queue belongs to the thread and outlives a call, so
 * key generation, key parsing, decryption and random bytes empty it first, lest an old error be
 * reported as theirs.
 */
#include "crypto/crypto_helper.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>

#include "foundation/c_handles.h"
#include "foundation/text.h"

namespace veltrix {
namespace {

// Views the bytes as characters without copying, so the result is valid only as long as the bytes
// are.
std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// There is no default label, so a compiler that checks enum switches can point out a Kind added
// later. The return after the switch covers values outside the enumeration.
std::string_view kindName(CryptoError::Kind kind) {
  switch (kind) {
    case CryptoError::Kind::decryptionFailed: return "decryptionFailed";
    case CryptoError::Kind::invalidPayload: return "invalidPayload";
    case CryptoError::Kind::jwtInvalid: return "jwtInvalid";
    case CryptoError::Kind::keyImportFailed: return "keyImportFailed";
    case CryptoError::Kind::verificationFailed: return "verificationFailed";
    case CryptoError::Kind::oidcDiscoveryFailed: return "oidcDiscoveryFailed";
  }
  return "unknown";
}

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CFree<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, CFree<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CFree<EVP_CIPHER_CTX_free>>;

// Throws what OpenSSL reported, or `fallback` when its error queue is empty.
[[noreturn]] void throwOpenSslError(const CryptoError& fallback) {
  // Taking the text also empties the queue, so it is kept in a variable; a second call would find
  // nothing.
  std::string text = CryptoHelper::takeOpenSslError();
  if (text.empty()) throw fallback;
  throw CryptoSystemError(text);
}

// Throws what OpenSSL reported, or `fallback` as the description when its
// error queue is empty.
[[noreturn]] void throwSystemError(std::string_view fallback) {
  std::string text = CryptoHelper::takeOpenSslError();
  throw CryptoSystemError(text.empty() ? std::string(fallback) : text);
}

// Erases key material when it goes out of scope.
struct ScopedCleanse {
  // Held by reference, so the destructor wipes what the vector holds at scope end. Declare the
  // guard after the vector, so that it runs before the vector frees its memory.
  CryptoHelper::Bytes& bytes;
  ~ScopedCleanse() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// PKCS#1 DER of an RSA key: i2d_PublicKey and i2d_PrivateKey write the
// type-specific form, which for RSA is RSAPublicKey / RSAPrivateKey.
CryptoHelper::Bytes exportPkcs1(EVP_PKEY* key, CryptoHelper::KeyClass keyClass) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself and hands it over, so it has to be freed
  // here. The answer is the length, or zero or less on failure.
  int length = keyClass == CryptoHelper::KeyClass::publicKey ? i2d_PublicKey(key, &der) : i2d_PrivateKey(key, &der);
  if (length <= 0 || der == nullptr) throwOpenSslError(CryptoError::keyImportFailed());
  CryptoHelper::Bytes out(der, der + length);
  // Wiped before it is freed, because it may hold a private key. Wiping the returned copy is the
  // caller's task.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

CryptoHelper::KeyPtr importKey(std::string_view text, CryptoHelper::KeyClass keyClass) {
  auto der = CryptoHelper::base64DecodeLenient(CryptoHelper::stripPemArmor(text));
  if (!der) throw CryptoError::keyImportFailed();
  ScopedCleanse cleanDer{*der};
  // The unwrap decides which form was given: a wrapped key yields its inner bytes, while none
  // means the input is taken to be PKCS#1 already. Bytes that are neither therefore reach
  // createRsaKey, which reports the fault.
  auto inner = keyClass == CryptoHelper::KeyClass::publicKey ? CryptoHelper::unwrapSPKIPublic(*der)
                                                             : CryptoHelper::unwrapPKCS8Private(*der);
  if (!inner) return CryptoHelper::createRsaKey(*der, keyClass);
  ScopedCleanse cleanInner{*inner};
  return CryptoHelper::createRsaKey(*inner, keyClass);
}

}  // namespace

// The text is composed once here, so that what() can hand out a pointer that lives as long as the
// exception, without allocating.
CryptoError::CryptoError(Kind kind, std::optional<std::string> message)
    : kind_(kind), message_(std::move(message)), text_(kindName(kind)) {
  // Reads message_ because the parameter has been moved from by now.
  if (message_) text_ += "(\"" + *message_ + "\")";
}

namespace CryptoHelper {

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::string takeOpenSslError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    // Always ends the buffer with a zero byte and cuts a description longer than 255 characters.
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  // Later entries go too, so they cannot be mistaken for the cause of the next failure on this
  // thread.
  ERR_clear_error();
  return text;
}

CryptoKeyPair generateKeyPair() {
  ERR_clear_error();
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) throwOpenSslError(CryptoError::keyImportFailed());
  Bytes publicDer = exportPkcs1(key.get(), KeyClass::publicKey);
  Bytes privateDer = exportPkcs1(key.get(), KeyClass::privateKey);
  ScopedCleanse cleanPrivate{privateDer};
  Bytes pkcs8 = wrapPKCS1AsPKCS8Private(privateDer);
  // privateDer and pkcs8 are two copies of the same private key, so each needs its own guard; both
  // are wiped even if the PEM step throws.
  ScopedCleanse cleanPkcs8{pkcs8};
  return {pemFormat(wrapPKCS1AsSPKI(publicDer), "PUBLIC KEY"), pemFormat(pkcs8, "PRIVATE KEY")};
}

KeyPtr createRsaKey(std::span<const std::uint8_t> pkcs1, KeyClass keyClass) {
  ERR_clear_error();
  // The decoder takes its length as a signed long, so a larger size is refused before the cast
  // could change it.
  if (pkcs1.empty() || pkcs1.size() > LONG_MAX) throw CryptoError::keyImportFailed();
  // The decoder moves cursor past what it has read, which is what makes the check for left-over
  // bytes possible. The vector's own pointer must stay unmoved for that comparison.
  const unsigned char* cursor = pkcs1.data();
  const auto length = static_cast<long>(pkcs1.size());
  // d2i_PublicKey reads exactly an RSAPublicKey. d2i_PrivateKey reads an
  // RSAPrivateKey and, failing that, a PKCS#8 PrivateKeyInfo.
  KeyPtr key(keyClass == KeyClass::publicKey ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length)
                                             : d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length));
  if (!key) throwOpenSslError(CryptoError::keyImportFailed());
  // Bytes after the key mean the input was something else.
  if (cursor != pkcs1.data() + pkcs1.size() || !EVP_PKEY_is_a(key.get(), "RSA")) {
    throw CryptoError::keyImportFailed();
  }
  return key;
}

KeyPtr importPublicKeyFromPem(std::string_view text) { return importKey(text, KeyClass::publicKey); }
KeyPtr importPrivateKeyFromPem(std::string_view text) { return importKey(text, KeyClass::privateKey); }

KeyPtr importSessionPublicKey(std::string_view text) noexcept {
  try {
    KeyPtr key = importPublicKeyFromPem(text);
    // The bit count is that of the modulus: 2048 passes, 2047 does not. A short key leaves by the
    // same way as text that does not import, so the caller sees null for both.
    if (EVP_PKEY_is_a(key.get(), "RSA") && EVP_PKEY_get_bits(key.get()) >= kMinSessionKeyBits) return key;
  } catch (...) {
  }
  ERR_clear_error();
  return nullptr;
}

std::string decryptHybridToken(std::string_view privateKeyPem, std::span<const std::uint8_t> hybridCipher) {
  constexpr std::size_t kWrappedKeySize = 256, kNonceSize = 12, kTagSize = 16;
  // 256 + 12 + 16 + 1 = 285. At least one byte of ciphertext is required, and the check keeps the
  // size subtraction below from wrapping around.
  if (hybridCipher.size() < kWrappedKeySize + kNonceSize + kTagSize + 1) {
    throw CryptoError::invalidPayload("hybridCipher too short");
  }
  // A blob of 300 bytes splits into the wrapped key at 0..255, the nonce at 256..267, 16 bytes of
  // ciphertext at 268..283 and the tag at 284..299.
  auto wrappedKey = hybridCipher.first(kWrappedKeySize);
  auto nonce = hybridCipher.subspan(kWrappedKeySize, kNonceSize);
  auto ciphertext = hybridCipher.subspan(kWrappedKeySize + kNonceSize,
                                         hybridCipher.size() - kWrappedKeySize - kNonceSize - kTagSize);
  auto tag = hybridCipher.last(kTagSize);

  KeyPtr key = importPrivateKeyFromPem(privateKeyPem);

  ERR_clear_error();
  Bytes aesKey;
  ScopedCleanse cleanKey{aesKey};
  {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t length = 0;
    // The settings are accepted only after decrypt_init, and the OAEP digests only once OAEP
    // padding is chosen. The last call has no output buffer: it merely asks how large the
    // plaintext can get.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) > 0 &&
              EVP_PKEY_decrypt(ctx.get(), nullptr, &length, wrappedKey.data(), wrappedKey.size()) > 0;
    if (ok) {
      // length is an upper bound at first, 256 for a 2048-bit key, and the true size after the
      // second call, 32 for a proper AES key. Hence the two resizes.
      aesKey.resize(length);
      ok = EVP_PKEY_decrypt(ctx.get(), aesKey.data(), &length, wrappedKey.data(), wrappedKey.size()) > 0;
      aesKey.resize(ok ? length : 0);
    }
    if (!ok) {
      std::string text = takeOpenSslError();
      throw CryptoError::decryptionFailed(text.empty() ? "RSA decrypt failed" : text);
    }
  }
  // The cipher reads 32 bytes from a bare pointer and cannot know the vector's size, so a shorter
  // key would be read past its end.
  if (aesKey.size() != 32) {
    throw CryptoError::invalidPayload("AES key size " + std::to_string(aesKey.size()) + " != 32");
  }

  Bytes plaintext(ciphertext.size());
  {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0, finalLength = 0;
    // The order is fixed: cipher, nonce length, then key and nonce, then data; the tag must be set
    // before the final call. OpenSSL takes these lengths as int, hence the INT_MAX test.
    bool ok = ctx && ciphertext.size() <= INT_MAX &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aesKey.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, ciphertext.data(),
                                static_cast<int>(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                  const_cast<std::uint8_t*>(tag.data())) == 1;
    if (!ok) throwSystemError("AES-GCM open failed");
    // Only this call compares the tag. The update has already written plaintext that is not yet
    // authenticated, so on a mismatch it is wiped and never handed out.
    if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + length, &finalLength) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(plaintext.data(), plaintext.size());
      throw CryptoSystemError("AES-GCM authentication failed");
    }
    plaintext.resize(static_cast<std::size_t>(length + finalLength));
  }
  if (!text::isValidUtf8(asText(plaintext))) throw CryptoError::decryptionFailed("plaintext is not UTF-8");
  return std::string(plaintext.begin(), plaintext.end());
}

bool verifySignature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                     EVP_PKEY* publicKey) noexcept {
  // The signature scheme follows from the key type, so refusing other keys keeps it fixed to RSA.
  if (publicKey == nullptr || !EVP_PKEY_is_a(publicKey, "RSA")) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // An RSA key signs with PKCS#1 v1.5 padding unless told otherwise.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, publicKey) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool verifySignature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                     std::string_view publicKeyPem) noexcept {
  // Import throws for text that is no key. An exception leaving a noexcept function would end the
  // program, so it becomes false here.
  try {
    KeyPtr key = importPublicKeyFromPem(publicKeyPem);
    return verifySignature(data, signature, key.get());
  } catch (...) {
    ERR_clear_error();
    return false;
  }
}

bool verifySessionToken(std::string_view token, const PublicKeyLookup& getPublicKey) noexcept {
  try {
    // At most two splits: further dots stay in the signature part, which then
    // fails to decode.
    auto firstDot = token.find('.');
    if (firstDot == std::string_view::npos) return false;
    auto secondDot = token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos) return false;
    // For "s1.QUJD.REVG" the dots are at 2 and 7: the id is "s1", the payload "QUJD" decodes to
    // "ABC" and the signature "REVG" to "DEF". Such a payload would then fail the tag check.
    std::string sessionId(token.substr(0, firstDot));
    auto payload = base64DecodeStrict(token.substr(firstDot + 1, secondDot - firstDot - 1));
    if (!payload) return false;
    auto signature = base64DecodeStrict(token.substr(secondDot + 1));
    if (!signature) return false;

    // The lookup comes before the payload checks: it refreshes the session's
    // last use even for a token that fails later.
    std::optional<std::string> publicKeyPem = getPublicKey(sessionId);
    if (!publicKeyPem) return false;

    // The size test must precede the comparison, which reads as many payload bytes as the tag has
    // without a bound of its own.
    if (!text::isValidUtf8(asText(*payload)) || payload->size() < sessionTokenTag.size() ||
        !std::equal(sessionTokenTag.begin(), sessionTokenTag.end(), payload->begin())) {
      return false;
    }
    KeyPtr key = importPublicKeyFromPem(*publicKeyPem);
    // The session id is not among the signed bytes; it counts only by selecting the key.
    return verifySignature(*payload, *signature, key.get());
  } catch (...) {
    ERR_clear_error();
    return false;
  }
}

Bytes sha256(std::span<const std::uint8_t> data) {
  // The digest call writes 32 bytes without knowing the buffer's size, so this size has to match
  // the algorithm.
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throwSystemError("SHA-256 failed");
  }
  return digest;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xA7 gives digits 10 and 7, "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  ERR_clear_error();
  // The generator takes an int count. A larger request fails before the cast, with the queue still
  // empty, so the fallback text is what gets reported.
  if (count > INT_MAX || RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throwSystemError("secure random generator failed");
  }
  return out;
}


}  // namespace CryptoHelper
}  // namespace veltrix
