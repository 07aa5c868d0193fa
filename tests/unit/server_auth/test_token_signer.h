#pragma once

// Makes identity-platform style tokens for tests with OpenSSL directly: an
// RSA signing key with its published form (kid, n, e) and compact JWS tokens.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrix::test {

inline std::string base64Url(const unsigned char* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}
inline std::string base64Url(const std::string& text) {
  return base64Url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

class TestSigningKey {
 public:
  explicit TestSigningKey(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }
  const std::string& kid() const { return kid_; }

  // Big-endian bytes of the modulus or exponent, without a sign byte.
  std::vector<unsigned char> param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    std::vector<unsigned char> bytes(BN_num_bytes(bn));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return bytes;
  }
  std::string n() const {
    auto b = param(OSSL_PKEY_PARAM_RSA_N);
    return base64Url(b.data(), b.size());
  }
  std::string e() const {
    auto b = param(OSSL_PKEY_PARAM_RSA_E);
    return base64Url(b.data(), b.size());
  }
  nlohmann::json jwk() const { return {{"kid", kid_}, {"kty", "RSA"}, {"use", "sig"}, {"n", n()}, {"e", e()}}; }

  std::string sign(const std::string& input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::vector<unsigned char> sig(length);
    EVP_DigestSign(ctx.get(), sig.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    return base64Url(sig.data(), length);
  }

  // header.payload.signature with alg RS256 and this key's kid unless the
  // header says otherwise.
  std::string token(const nlohmann::json& claims, nlohmann::json header = nlohmann::json::object()) const {
    if (!header.contains("alg")) header["alg"] = "RS256";
    if (!header.contains("kid")) header["kid"] = kid_;
    if (!header.contains("typ")) header["typ"] = "JWT";
    std::string input = base64Url(header.dump()) + "." + base64Url(claims.dump());
    return input + "." + sign(input);
  }

 private:
  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// An HS256 token keyed with `secret` (never valid for us).
inline std::string hs256Token(const nlohmann::json& claims, const std::string& kid, const std::string& secret) {
  nlohmann::json header = {{"alg", "HS256"}, {"kid", kid}, {"typ", "JWT"}};
  std::string input = base64Url(header.dump()) + "." + base64Url(claims.dump());
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + base64Url(mac, length);
}

}  // namespace veltrix::test
