// Key-set documents, base64url and RSA keys built from their modulus and exponent.
#include "session/jwk.h"

#include <gtest/gtest.h>

#include "test_token_signer.h"

namespace veltrix {
namespace {
namespace CH = CryptoHelper;
using json = nlohmann::json;

// In the "-_8" case the characters stand for 62, 63 and 60, in bits 111110 111111 111100. The
// first sixteen make 0xFB 0xFF, and the two left over are dropped.
TEST(Base64UrlTest, Decoding) {
  const struct {
    const char* text;
    std::optional<CH::Bytes> bytes;
  } cases[] = {
      {"", CH::Bytes{}},
      {"-_8", CH::Bytes{0xFB, 0xFF}},       // URL-safe alphabet, padding added
      {"+/8=", CH::Bytes{0xFB, 0xFF}},      // standard alphabet and padding accepted too
      {"AQAB", CH::Bytes{0x01, 0x00, 0x01}},
      {"AQABA", std::nullopt},              // 4k+1 characters
      {"AQ AB", std::nullopt},              // white space
      {"AQ\nAB", std::nullopt},
      {"AQ*B", std::nullopt},
      {"A===", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CH::base64UrlDecode(c.text), c.bytes);
  }
}

// A DER INTEGER is signed, so a first byte of 0x80 or more would read as negative and gets a 0x00
// in front. 0x7F has its top bit clear and stays as it is, and empty input stays empty.
TEST(Base64UrlTest, UnsignedIntegers) {
  EXPECT_EQ(CH::ensureUnsignedInteger(CH::Bytes{0x80, 0x01}), (CH::Bytes{0x00, 0x80, 0x01}));
  EXPECT_EQ(CH::ensureUnsignedInteger(CH::Bytes{0x7F, 0x01}), (CH::Bytes{0x7F, 0x01}));
  EXPECT_EQ(CH::ensureUnsignedInteger(CH::Bytes{}), CH::Bytes{});
}

TEST(ImportPublicKeyTest, KeyFromModulusAndExponentVerifiesItsSignatures) {
  // An RSA modulus has the top bit of its first byte set, so the import must
  // put a 0x00 in front for the INTEGER to stay positive.
  test::TestSigningKey key("k");
  auto modulus = key.param(OSSL_PKEY_PARAM_RSA_N);
  // Makes sure that the key really exercises the sign byte before the import is judged.
  ASSERT_GE(modulus[0], 0x80);
  CH::KeyPtr imported = CH::importPublicKey(key.n(), key.e());
  ASSERT_TRUE(imported);
  // The added 0x00 must not count towards the size of the key.
  EXPECT_EQ(EVP_PKEY_get_bits(imported.get()), 2048);

  std::string message = "header.payload";
  auto signature = CH::base64UrlDecode(key.sign(message));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(CH::verifySignature(CH::asBytes(message), *signature, imported.get()));
  EXPECT_FALSE(CH::verifySignature(CH::asBytes("header.payloaD"), *signature, imported.get()));
}

TEST(ImportPublicKeyTest, Refusals) {
  test::TestSigningKey key("k");
  EXPECT_THROW(CH::importPublicKey("not base64!", key.e()), CryptoError);
  // A single character is a length of 4k+1, so the exponent cannot be decoded.
  EXPECT_THROW(CH::importPublicKey(key.n(), "A"), CryptoError);
}

TEST(KeySetTest, Decoding) {
  // The extra "x5c" member is there to show that unknown members do not disturb the decoding.
  json good = {{"keys", {{{"kid", "a"}, {"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}, {"x5c", {"..."}}}}}};
  auto set = CH::decodeJWKS(good.dump());
  ASSERT_EQ(set.keys.size(), 1u);
  EXPECT_EQ(set.keys[0].kid, "a");
  EXPECT_EQ(set.keys[0].kty, "RSA");

  // A missing member, a wrong type and a wrong shape of the document all end in the same exception
  // as broken JSON, so a caller has one type to catch.
  const struct {
    const char* name;
    json doc;
  } bad[] = {
      {"key without n", {{"keys", {{{"kid", "a"}, {"kty", "EC"}, {"e", "AQAB"}}}}}},
      {"kid as number", {{"keys", {{{"kid", 1}, {"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}}}}}},
      {"kty null", {{"keys", {{{"kid", "a"}, {"kty", nullptr}, {"n", "AQAB"}, {"e", "AQAB"}}}}}},
      {"keys not a list", {{"keys", "a"}}},
      {"no keys", json::object()},
      {"array document", json::array()},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(CH::decodeJWKS(c.doc.dump()), CH::DocumentError);
  }
  EXPECT_THROW(CH::decodeJWKS("{\"keys\": ["), CH::DocumentError);
  // Only "jwks_uri" is looked at here; it must be present as text, and other members may stand
  // beside it.
  EXPECT_EQ(CH::decodeOIDCConfig(R"({"jwks_uri":"https://x/k","issuer":"i"})").jwks_uri, "https://x/k");
  EXPECT_THROW(CH::decodeOIDCConfig(R"({"jwks_uri":5})"), CH::DocumentError);
}

}  // namespace
}  // namespace veltrix
