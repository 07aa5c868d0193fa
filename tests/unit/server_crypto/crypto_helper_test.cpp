#include "crypto/crypto_helper.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace veltrix {
namespace {
namespace CH = CryptoHelper;
using CH::Bytes;

// One pair for the whole file: RSA generation is the slow part.
const CryptoKeyPair& pair() {
  static const CryptoKeyPair kPair = CH::generateKeyPair();
  return kPair;
}

Bytes derOf(const std::string& pem) { return CH::base64DecodeLenient(CH::stripPemArmor(pem)).value(); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(CryptoHelperTest, GeneratedPublicKeyShape) {
  Bytes spki = derOf(pair().publicKeyPem);
  ASSERT_EQ(spki.size(), 294u);
  const Bytes prefix = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                        0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00};
  EXPECT_EQ(Bytes(spki.begin(), spki.begin() + prefix.size()), prefix);

  auto pemLines = lines(pair().publicKeyPem);
  ASSERT_EQ(pemLines.size(), 9u);  // begin, 6 x 64, 8, end; no empty line after the end
  EXPECT_EQ(pemLines.front(), "-----BEGIN PUBLIC KEY-----");
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(pemLines[i].size(), 64u);
  EXPECT_EQ(pemLines[7].size(), 8u);
  EXPECT_EQ(pemLines.back(), "-----END PUBLIC KEY-----");

  Bytes pkcs8 = derOf(pair().privateKeyPem);
  EXPECT_TRUE(pair().privateKeyPem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pair().privateKeyPem.ends_with("\n-----END PRIVATE KEY-----"));
  auto inner = CH::unwrapPKCS8Private(pkcs8);
  ASSERT_TRUE(inner);
  EXPECT_EQ(CH::wrapPKCS1AsPKCS8Private(*inner), pkcs8);
}

TEST(CryptoHelperTest, EveryPairIsNew) {
  auto other = CH::generateKeyPair();
  EXPECT_NE(other.publicKeyPem, pair().publicKeyPem);
  EXPECT_NE(other.privateKeyPem, pair().privateKeyPem);
}

TEST(CryptoHelperTest, PublicKeyImportForms) {
  Bytes spki = derOf(pair().publicKeyPem);
  Bytes pkcs1 = *CH::unwrapSPKIPublic(spki);
  std::string crlf = pair().publicKeyPem;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"SubjectPublicKeyInfo PEM", pair().publicKeyPem},
      {"PKCS#1 PEM", CH::pemFormat(pkcs1, "RSA PUBLIC KEY")},
      {"bare base64", CH::base64Encode(spki)},
      {"bare PKCS#1 base64", CH::base64Encode(pkcs1)},
      {"CRLF line ends", crlf},
      {"spaces in the body", " " + CH::base64Encode(spki).insert(100, "  ").insert(20, " \t") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CH::KeyPtr key = CH::importPublicKeyFromPem(c.text);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  }
}

TEST(CryptoHelperTest, ImportFailures) {
  Bytes spki = derOf(pair().publicKeyPem);
  Bytes badUnusedBits = spki;
  badUnusedBits[23] = 0x01;  // the BIT STRING's unused-bits byte
  const struct {
    const char* name;
    std::string text;
    bool keyImportFailed;  // else an error of OpenSSL's
  } cases[] = {
      {"not base64 (no padding)", "QUJDRA", true},
      {"empty", "", true},
      {"base64 of no key", CH::base64Encode(CH::asBytes("hello, world")), false},
      // Not unwrapped, so the whole SubjectPublicKeyInfo is offered as PKCS#1.
      {"unused bits not zero", CH::base64Encode(badUnusedBits), false},
      {"private key as public", pair().privateKeyPem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CH::importPublicKeyFromPem(c.text);
      ADD_FAILURE() << "imported";
    } catch (const CryptoError& e) {
      EXPECT_TRUE(c.keyImportFailed) << e.what();
      EXPECT_EQ(e.kind(), CryptoError::Kind::keyImportFailed);
    } catch (const CryptoSystemError& e) {
      EXPECT_FALSE(c.keyImportFailed) << e.what();
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  EXPECT_THROW(CH::importPrivateKeyFromPem(pair().publicKeyPem), std::exception);
  EXPECT_TRUE(CH::importPrivateKeyFromPem(pair().privateKeyPem));
}

TEST(CryptoHelperTest, ErrorTextForms) {
  const struct {
    CryptoError error;
    const char* text;
  } cases[] = {
      {CryptoError::decryptionFailed("RSA decrypt failed"), "decryptionFailed(\"RSA decrypt failed\")"},
      {CryptoError::invalidPayload("AES key size 16 != 32"), "invalidPayload(\"AES key size 16 != 32\")"},
      {CryptoError::jwtInvalid(""), "jwtInvalid(\"\")"},
      {CryptoError::keyImportFailed(), "keyImportFailed"},
      {CryptoError::verificationFailed(), "verificationFailed"},
      {CryptoError::oidcDiscoveryFailed(), "oidcDiscoveryFailed"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(CryptoHelperTest, HybridBlobFailuresBeforeTheAesStep) {
  auto expectError = [](const std::string& key, const Bytes& blob, const std::string& text) {
    try {
      CH::decryptHybridToken(key, blob);
      ADD_FAILURE() << "decrypted";
    } catch (const CryptoError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, text.size()), text);
    }
  };
  expectError(pair().privateKeyPem, Bytes(284, 1), "invalidPayload(\"hybridCipher too short\")");
  expectError(pair().privateKeyPem, {}, "invalidPayload(\"hybridCipher too short\")");
  // The size check comes before the key is read.
  expectError("not a key", Bytes(284, 1), "invalidPayload(\"hybridCipher too short\")");
  expectError("QUJDRA", Bytes(285, 1), "keyImportFailed");
  expectError(pair().privateKeyPem, Bytes(285, 1), "decryptionFailed(\"");
}

TEST(CryptoHelperTest, SessionTokenStructureIsCheckedBeforeTheLookup) {
  // Tokens made by another implementation are checked in the integration
  // tests; here only what fails before or at the lookup.
  const std::string b64 = CH::base64Encode(CH::asBytes(std::string(CH::sessionTokenTag) + "x"));
  const struct {
    const char* token;
    bool asks;
  } cases[] = {
      {"", false},
      {"abc", false},
      {"abc.def", false},
      {"abc..", true},  // empty payload and signature decode (to nothing)
      {"abc.%.QUJD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    int asked = 0;
    EXPECT_FALSE(CH::verifySessionToken(c.token, [&](const std::string&) -> std::optional<std::string> {
      ++asked;
      return pair().publicKeyPem;
    }));
    EXPECT_EQ(asked, c.asks ? 1 : 0);
  }
  // A lookup that throws, or none at all, is a failed check.
  std::string token = "abc." + b64 + ".QUJD";
  EXPECT_FALSE(CH::verifySessionToken(token, [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("store gone");
  }));
  EXPECT_FALSE(CH::verifySessionToken(token, CH::PublicKeyLookup{}));
}

TEST(CryptoHelperTest, DigestAndRandom) {
  // SHA-256("abc"), FIPS 180-2.
  EXPECT_EQ(CH::hexLower(CH::sha256(CH::asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Bytes a = CH::randomBytes(32), b = CH::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace veltrix
