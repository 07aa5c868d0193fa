#pragma once

// Session tokens as a client makes them, signed with OpenSSL directly.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto_helper.h"

namespace veltrix::test {

// "<session id>.<base64 payload>.<base64 signature>", the payload being the
// tag and `rest`, signed with the PKCS#8 PEM private key.
inline std::string makeSessionToken(const std::string& sessionId, const std::string& privateKeyPem,
                                    const std::string& rest = "{\"n\":1}") {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::string payload = std::string(CryptoHelper::sessionTokenTag) + rest;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  auto data = reinterpret_cast<const unsigned char*>(payload.data());
  EVP_DigestSign(ctx.get(), nullptr, &length, data, payload.size());
  std::vector<unsigned char> signature(length);
  EVP_DigestSign(ctx.get(), signature.data(), &length, data, payload.size());
  signature.resize(length);
  return sessionId + "." + CryptoHelper::base64Encode(CryptoHelper::asBytes(payload)) + "." +
         CryptoHelper::base64Encode(signature);
}

}  // namespace veltrix::test
