// The identity platform's documents (key sets, discovery), RSA keys built
// from their base64url members, and session tokens checked against a known
// session key.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "crypto/crypto_helper.h"
#include "fuzz_input.h"
#include "session/jwk.h"

namespace {

namespace crypto = veltrix::CryptoHelper;

const std::string& sessionKey() {
  static const std::string pem = crypto::generateKeyPair().publicKeyPem;
  return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.takeByte();
  const std::string_view text = input.rest();

  switch (mode % 4) {
    case 0: {
      try {
        for (const auto& key : crypto::decodeJWKS(text).keys) {
          try {
            (void)crypto::importPublicKey(key.n, key.e);
          } catch (const std::exception&) {
          }
        }
      } catch (const crypto::DocumentError&) {
      }
      break;
    }
    case 1: {
      try {
        (void)crypto::decodeOIDCConfig(text);
      } catch (const crypto::DocumentError&) {
      }
      break;
    }
    case 2: {
      (void)crypto::base64UrlDecode(text);
      break;
    }
    default: {
      (void)crypto::verifySessionToken(text, [](const std::string& id) -> std::optional<std::string> {
        if (id.empty()) return std::nullopt;
        return sessionKey();
      });
      break;
    }
  }
  return 0;
}
