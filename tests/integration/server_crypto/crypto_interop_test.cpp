// The server's cryptography against an independent implementation
// (python3-cryptography): key pairs it reads, hybrid blobs and session tokens
// it makes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto_helper.h"
#include "support/test_support.h"
#include "tool_runner.h"

namespace veltrix {
namespace {
using json = nlohmann::json;
namespace CH = CryptoHelper;

// Strict decoding that fails is recorded as a non-fatal failure, with the offending text in the
// message, and empty bytes are returned. A function with a return value cannot use ASSERT, so the
// calling test carries on with the empty input.
CH::Bytes decode(const std::string& base64) {
  auto bytes = CH::base64DecodeStrict(base64);
  EXPECT_TRUE(bytes.has_value()) << base64;
  return bytes.value_or(CH::Bytes{});
}

// The key pair and the parsed vectors are made once and shared by every test here, so the tests
// must only read them. A test that changed either would affect those running after it.
class CryptoInteropTest : public testing::Test {
 protected:
  // The order matters: the pair must exist before its PEM files are written, and both files before
  // the script is run with their paths. The script's whole answer is parsed into memory, so the
  // tests need nothing from the directory.
  static void SetUpTestSuite() {
    pair_ = new CryptoKeyPair(CH::generateKeyPair());
    test::ScopedTempDir dir;
    test::writeFile(dir.path() / "public.pem", pair_->publicKeyPem);
    test::writeFile(dir.path() / "private.pem", pair_->privateKeyPem);
    auto run = test::runTool({"python3", VELTRIX_TESTS_DIR "/integration/server_crypto/crypto_vectors.py",
                              (dir.path() / "public.pem").string(), (dir.path() / "private.pem").string(),
                              std::string(CH::sessionTokenTag)});
    ASSERT_TRUE(run.ok) << run.errors;
    vectors_ = new json(json::parse(run.output));
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete vectors_;
  }

  static CryptoKeyPair* pair_;
  static json* vectors_;
};
CryptoKeyPair* CryptoInteropTest::pair_ = nullptr;
json* CryptoInteropTest::vectors_ = nullptr;

TEST_F(CryptoInteropTest, GeneratedPairReadsAsStandardKeys) {
  const json& check = (*vectors_)["ourPair"];
  EXPECT_EQ(check["bits"], 2048);
  EXPECT_EQ(check["exponent"], 65537);
  EXPECT_TRUE(check["publicMatchesPrivate"]);
  // Our byte-by-byte wrapping is exactly the canonical DER the other side writes.
  EXPECT_TRUE(check["spkiIsCanonical"]);
  EXPECT_TRUE(check["pkcs8IsCanonical"]);
}

TEST_F(CryptoInteropTest, HybridBlobs) {
  // The fixed count keeps a shortened or missing list from passing through a loop that checks too
  // little.
  ASSERT_EQ((*vectors_)["hybrid"].size(), 10u);
  for (const json& c : (*vectors_)["hybrid"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    CH::Bytes blob = decode(c["blob"]);
    std::string expect = c["expect"];
    // The vector names its outcome: "ok" needs the exact plaintext, "aes" needs a
    // CryptoSystemError, and any other value is the expected text of a CryptoError.
    if (expect == "ok") {
      EXPECT_EQ(CH::decryptHybridToken(pair_->privateKeyPem, blob), c["plaintext"].get<std::string>());
    } else if (expect == "aes") {
      EXPECT_THROW(CH::decryptHybridToken(pair_->privateKeyPem, blob), CryptoSystemError);
    } else {
      // EXPECT_THROW would check only the type, so the exception is caught by hand to compare its
      // message.
      try {
        CH::decryptHybridToken(pair_->privateKeyPem, blob);
        ADD_FAILURE() << "no error";
      } catch (const CryptoError& e) {
        // Either the full text form, or only the case name when the message
        // is OpenSSL's own description.
        std::string text = e.what();
        // An expectation without '(' is compared as a prefix: one of 10 characters is held against
        // the first 10 of the message. With '(' the whole message must match.
        EXPECT_EQ(expect.find('(') == std::string::npos ? text.substr(0, expect.size()) : text, expect);
      }
    }
  }
}

TEST_F(CryptoInteropTest, ForeignPrivateKeyInBothForms) {
  const json& foreign = (*vectors_)["foreignPrivateKey"];
  CH::Bytes blob = decode(foreign["blob"]);
  for (const auto& [form, pem] : foreign["forms"].items()) {
    SCOPED_TRACE(form);
    EXPECT_EQ(CH::decryptHybridToken(pem.get<std::string>(), blob), foreign["plaintext"].get<std::string>());
  }
  // The blob was made for another key than ours.
  EXPECT_THROW(CH::decryptHybridToken(pair_->privateKeyPem, blob), CryptoError);
}

TEST_F(CryptoInteropTest, PemWriterMatchesOtherWriterWithoutFinalLineFeed) {
  const json& session = (*vectors_)["session"];
  std::string theirs = session["publicKeyForms"]["spkiPem"];
  // pemFormat leaves off the last line feed, so it is added before the comparison.
  EXPECT_EQ(CH::pemFormat(decode(session["spkiDer"]), "PUBLIC KEY") + "\n", theirs);
}

TEST_F(CryptoInteropTest, SessionTokensInEveryPublicKeyForm) {
  const json& session = (*vectors_)["session"];
  const std::string sessionId = session["sessionId"];
  ASSERT_EQ(session["publicKeyForms"].size(), 4u);
  ASSERT_EQ(session["tokens"].size(), 15u);
  // Each of the 4 key forms is paired with each of the 15 tokens, 60 checks in all.
  for (const auto& [form, publicKey] : session["publicKeyForms"].items()) {
    for (const json& t : session["tokens"]) {
      SCOPED_TRACE(form + " / " + t["name"].get<std::string>());
      // The list is new for each token, so its size counts the lookups of a single verification.
      std::vector<std::string> asked;
      CH::PublicKeyLookup lookup = [&](const std::string& id) -> std::optional<std::string> {
        asked.push_back(id);
        if (id == sessionId) return publicKey.get<std::string>();
        return std::nullopt;
      };
      EXPECT_EQ(CH::verifySessionToken(t["token"].get<std::string>(), lookup), t["valid"].get<bool>());
      // A token marked for lookup must ask for a key exactly once; the others must be decided
      // without asking at all.
      EXPECT_EQ(asked.size(), t["lookup"].get<bool>() ? 1u : 0u);
    }
  }
}

TEST_F(CryptoInteropTest, SignatureOverTheNonceText) {
  const json& session = (*vectors_)["session"];
  const std::string nonce = session["nonce"];
  const std::string key = session["publicKeyForms"]["spkiPem"];
  EXPECT_TRUE(CH::verifySignature(CH::asBytes(nonce), decode(session["signedNonceText"]), key));
  EXPECT_FALSE(CH::verifySignature(CH::asBytes(nonce), decode(session["signedNonceBytes"]), key));
  EXPECT_FALSE(CH::verifySignature(CH::asBytes(nonce), decode(session["signedNonceText"]), pair_->publicKeyPem));
  // Text that is no key must give false; an exception here would fail the test.
  EXPECT_FALSE(CH::verifySignature(CH::asBytes(nonce), decode(session["signedNonceText"]), "not a key"));
}

}  // namespace
}  // namespace veltrix
