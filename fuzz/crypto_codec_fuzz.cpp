// Base64 (strict and lenient), DER lengths and key unwrapping, PEM armour and
// key import. Strict base64 must be canonical: the text that decodes is the
// one text that encodes those bytes.

#include <cstdint>
#include <exception>
#include <string>

#include "crypto/crypto_base64.h"
#include "crypto/crypto_der.h"
#include "crypto/crypto_helper.h"
#include "fuzz_input.h"

namespace {

namespace crypto = veltrix::CryptoHelper;

using veltrix::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.takeByte();
  const std::string_view text = input.rest();
  const auto bytes = crypto::asBytes(text);

  switch (mode % 6) {
    case 0: {
      if (auto decoded = crypto::base64DecodeStrict(text)) check(crypto::base64Encode(*decoded) == text);
      break;
    }
    case 1: {
      if (auto decoded = crypto::base64DecodeLenient(text)) {
        check(crypto::base64DecodeStrict(crypto::base64Encode(*decoded)) == decoded);
      }
      break;
    }
    case 2: {
      std::size_t pos = 0;
      while (pos < bytes.size()) {
        const std::size_t before = pos;
        const auto length = crypto::readDerLength(bytes, pos);
        check(pos <= bytes.size());
        if (!length || pos == before) ++pos;
      }
      (void)crypto::unwrapSPKIPublic(bytes);
      (void)crypto::unwrapPKCS8Private(bytes);
      break;
    }
    case 3: {
      const std::string pem = crypto::pemFormat(bytes, (mode & 8) ? "PUBLIC KEY" : "PRIVATE KEY");
      auto decoded = crypto::base64DecodeStrict(crypto::stripPemArmor(pem));
      check(decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()));
      break;
    }
    case 4: {
      try {
        (void)crypto::importPublicKeyFromPem(text);
      } catch (const std::exception&) {
      }
      break;
    }
    default: {
      try {
        (void)crypto::importPrivateKeyFromPem(text);
      } catch (const std::exception&) {
      }
      break;
    }
  }
  return 0;
}
