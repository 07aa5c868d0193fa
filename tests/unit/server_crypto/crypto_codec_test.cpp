#include <gtest/gtest.h>

#include "crypto/crypto_base64.h"
#include "crypto/crypto_der.h"

namespace veltrix {
namespace {
namespace CH = CryptoHelper;
using CH::Bytes;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(CryptoBase64Test, EncodesRfc4648Vectors) {
  static constexpr struct {
    const char* plain;
    const char* encoded;
  } kCases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(CH::base64Encode(bytesOf(c.plain)), c.encoded);
    EXPECT_EQ(CH::base64DecodeStrict(c.encoded), bytesOf(c.plain));
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(CH::base64DecodeStrict(CH::base64Encode(all)), all);
}

TEST(CryptoBase64Test, StrictAndLenientDecoding) {
  static constexpr const char* kNone = nullptr;
  static constexpr struct {
    const char* input;
    const char* strict;   // decoded text, or none
    const char* lenient;  // decoded text, or none
  } kCases[] = {
      {"Zm9vYg==", "foob", "foob"},
      {"Zm9vYg", kNone, kNone},              // padding missing: both refuse
      {"Zm9v\nYg==", kNone, "foob"},         // line break
      {" Zm9v Yg==\r\n", kNone, "foob"},     // spaces and CRLF
      {"Zm9v*Yg==", kNone, "foob"},          // any other character is skipped
      {"Zm9v\tYg=\n=", kNone, "foob"},       // skipped characters inside the padding
      {"+/+/", "\xfb\xff\xbf", "\xfb\xff\xbf"},
      {"-_-_", kNone, ""},                   // URL-safe characters are not base64
      {"Zm=9vYg=", kNone, kNone},            // padding in the middle
      {"Zg===", kNone, kNone},               // three padding characters
      {"Z===", kNone, kNone},
      {"====", kNone, kNone},
      // Non-zero unused bits: strict text has one encoding per byte string
      // (so one session token has one spelling); key bodies stay lenient.
      {"Zh==", kNone, "f"},
      {"IRV=", kNone, "!\x15"},
      {"IRU=", "!\x15", "!\x15"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
    auto expected = [](const char* text) { return text ? std::optional(bytesOf(text)) : std::nullopt; };
    EXPECT_EQ(CH::base64DecodeStrict(c.input), expected(c.strict));
    EXPECT_EQ(CH::base64DecodeLenient(c.input), expected(c.lenient));
  }
}

TEST(CryptoDerTest, LengthForms) {
  static constexpr struct {
    std::size_t length;
    std::uint8_t header[4];
    std::size_t headerSize;
  } kCases[] = {
      {0, {0x04, 0x00}, 2},          {127, {0x04, 0x7F}, 2},        {128, {0x04, 0x81, 0x80}, 3},
      {255, {0x04, 0x81, 0xFF}, 3},  {256, {0x04, 0x82, 0x01, 0x00}, 4}, {65535, {0x04, 0x82, 0xFF, 0xFF}, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    Bytes content(c.length, 0xAB);
    Bytes tlv = CH::derTLV(0x04, content);
    ASSERT_EQ(tlv.size(), c.headerSize + c.length);
    EXPECT_EQ(Bytes(tlv.begin(), tlv.begin() + c.headerSize), Bytes(c.header, c.header + c.headerSize));
    std::size_t pos = 1;
    EXPECT_EQ(CH::readDerLength(tlv, pos), c.length);
    EXPECT_EQ(pos, c.headerSize);
  }
  Bytes big = CH::derTLV(0x04, Bytes(65536));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{0x04, 0x83, 0x01, 0x00, 0x00}));
}

TEST(CryptoDerTest, ReadLengthEdges) {
  static constexpr std::optional<std::uint64_t> kInvalid = std::nullopt;
  const struct {
    const char* name;
    Bytes data;
    std::size_t start;
    std::optional<std::uint64_t> length;
    std::size_t end;
  } cases[] = {
      {"at the end", {0x05}, 1, 0, 1},
      {"0x80 means zero", {0x80, 0x01}, 0, 0, 1},
      {"long form ends early", {0x82, 0x01}, 0, 0, 2},
      {"eight bytes, top bit set", {0x88, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0, kInvalid, 0},
      {"eight bytes, largest", {0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0x7FFFFFFFFFFFFFFF, 9},
      {"nine bytes", {0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kInvalid, 0},
      {"leading zero bytes", {0x84, 0, 0, 0, 0x05}, 0, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = c.start;
    auto length = CH::readDerLength(c.data, pos);
    EXPECT_EQ(length, c.length);
    if (c.length) {
      EXPECT_EQ(pos, c.end);
    }
  }
}

TEST(CryptoDerTest, WrapAndUnwrapRoundTrip) {
  Bytes pkcs1 = {0x30, 0x03, 0x02, 0x01, 0x05};
  Bytes spki = CH::wrapPKCS1AsSPKI(pkcs1);
  EXPECT_EQ(spki, (Bytes{0x30, 0x17, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01,
                         0x01, 0x05, 0x00, 0x03, 0x06, 0x00, 0x30, 0x03, 0x02, 0x01, 0x05}));
  EXPECT_EQ(CH::unwrapSPKIPublic(spki), pkcs1);
  Bytes pkcs8 = CH::wrapPKCS1AsPKCS8Private(pkcs1);
  EXPECT_EQ(pkcs8, (Bytes{0x30, 0x19, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                          0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x05, 0x30, 0x03, 0x02, 0x01, 0x05}));
  EXPECT_EQ(CH::unwrapPKCS8Private(pkcs8), pkcs1);
  // Neither form is taken for the other.
  EXPECT_FALSE(CH::unwrapSPKIPublic(pkcs8));
  EXPECT_FALSE(CH::unwrapPKCS8Private(spki));
}

TEST(CryptoDerTest, MalformedWrappingsAnswerNone) {
  const Bytes alg(CH::rsaOidSpki.begin(), CH::rsaOidSpki.end());
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const struct {
    const char* name;
    Bytes der;
  } spkiCases[] = {
      {"empty", {}},
      {"one byte", {0x30}},
      {"not a SEQUENCE", cat({{0x31, 0x16}, alg, {0x03, 0x02, 0x00, 0x01}})},
      {"unused bits not zero", cat({{0x30, 0x13}, alg, {0x03, 0x02, 0x01, 0x01}})},
      {"empty BIT STRING", cat({{0x30, 0x11}, alg, {0x03, 0x00}})},
      {"BIT STRING past the end", cat({{0x30, 0x13}, alg, {0x03, 0x05, 0x00, 0x01}})},
      {"BIT STRING length absurd", cat({{0x30, 0x13}, alg, {0x03, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"algorithm past the end", {0x30, 0x04, 0x30, 0x7F, 0x03, 0x01}},
      {"algorithm length overflows", {0x30, 0x0C, 0x30, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"nothing after the algorithm", cat({{0x30, 0x0F}, alg})},
      {"not a BIT STRING", cat({{0x30, 0x13}, alg, {0x04, 0x02, 0x00, 0x01}})},
  };
  for (const auto& c : spkiCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CH::unwrapSPKIPublic(c.der));
  }
  const struct {
    const char* name;
    Bytes der;
  } pkcs8Cases[] = {
      {"empty", {}},
      {"no version", cat({{0x30, 0x12}, alg, {0x04, 0x01, 0x00}})},
      {"version past the end", {0x30, 0x03, 0x02, 0x7F, 0x00}},
      {"nothing after the version", {0x30, 0x03, 0x02, 0x01, 0x00}},
      {"OCTET STRING past the end", cat({{0x30, 0x15, 0x02, 0x01, 0x00}, alg, {0x04, 0x09, 0x00}})},
      {"OCTET STRING length absurd", cat({{0x30, 0x15, 0x02, 0x01, 0x00}, alg, {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"not an OCTET STRING", cat({{0x30, 0x15, 0x02, 0x01, 0x00}, alg, {0x03, 0x01, 0x00}})},
  };
  for (const auto& c : pkcs8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CH::unwrapPKCS8Private(c.der));
  }
}

TEST(CryptoPemTest, LinesOf64AndNoFinalLineFeed) {
  static constexpr struct {
    std::size_t bytes;
    std::vector<std::size_t> lineLengths() const {
      std::vector<std::size_t> lengths;
      std::size_t chars = (bytes + 2) / 3 * 4;
      for (; chars > 64; chars -= 64) lengths.push_back(64);
      lengths.push_back(chars);
      return lengths;
    }
  } kCases[] = {{1}, {48}, {49}, {96}, {294}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    std::string pem = CH::pemFormat(Bytes(c.bytes, 0x5A), "PUBLIC KEY");
    ASSERT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    ASSERT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----"));
    std::string body = pem.substr(27, pem.size() - 27 - 25);
    std::vector<std::size_t> lengths;
    for (std::size_t start = 0; start <= body.size();) {
      std::size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      lengths.push_back(end - start);
      start = end + 1;
    }
    EXPECT_EQ(lengths, c.lineLengths());
    EXPECT_EQ(CH::base64DecodeLenient(CH::stripPemArmor(pem)), Bytes(c.bytes, 0x5A));
  }
}

TEST(CryptoPemTest, StripArmor) {
  static constexpr struct {
    const char* input;
    const char* body;
  } kCases[] = {
      {"-----BEGIN PUBLIC KEY-----\nQUJD\nREVG\n-----END PUBLIC KEY-----", "QUJDREVG"},
      {"-----BEGIN RSA PUBLIC KEY-----\r\nQUJD\r\n-----END RSA PUBLIC KEY-----\r\n", "QUJD"},
      {"-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----", "QUJD"},
      {"-----BEGIN PRIVATE KEY-----\nQU JD\t\n-----END PRIVATE KEY-----", "QUJD"},
      {"  QUJD\nREVG  ", "QUJDREVG"},
      // Other labels, and armour in another letter case, are left for the
      // lenient decoder (which then sees extra letters).
      {"-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----", "-----BEGINCERTIFICATE-----QUJD-----ENDCERTIFICATE-----"},
      {"-----begin public key-----QUJD", "-----beginpublickey-----QUJD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CH::stripPemArmor(c.input), c.body);
  }
}

}  // namespace
}  // namespace veltrix
