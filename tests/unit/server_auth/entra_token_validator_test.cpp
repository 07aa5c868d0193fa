// Token validation against a fake key publisher and a fake clock.
#include "session/entra_token_validator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "fake_getter.h"
#include "foundation/log.h"
#include "http/worker_threads.h"
#include "support/test_support.h"
#include "test_token_signer.h"

namespace veltrix {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;
using CryptoHelper::EntraTokenValidator;
using CryptoHelper::ValidationResult;
using Clock = std::chrono::system_clock;

// The trailing slash matters: the addresses below are made by plain concatenation, so authority,
// tenant and path must join without a separator of their own.
constexpr const char* kAuthority = "https://idp.test/";
constexpr const char* kTenant = "3f2c1a6e-7b7d-4c55-9d0a-2b1e8f6c4d21";
constexpr const char* kClient = "0a9f8e7d-1111-2222-3333-444455556666";
// The expected issuer is authority, tenant and "/v2.0" with no slash at the end, and a token's
// "iss" has to equal it to the letter. The claim-fault cases below vary just that text.
const std::string kIssuer = std::string(kAuthority) + kTenant + "/v2.0";
const std::string kDiscovery = std::string(kAuthority) + kTenant + "/v2.0/.well-known/openid-configuration";
const std::string kKeysUrl = std::string(kAuthority) + kTenant + "/discovery/v2.0/keys";

// Collects warning lines of the shared log while it lives.
class WarningCapture {
 public:
  // The handler keeps a bare pointer to this object, so the object must stay where it is until the
  // destructor has taken the handler out again. Lines are gathered under the mutex because the log
  // may be written from a thread other than the one that calls text().
  WarningCapture() {
    Log().setWebConsoleHandler([this](LogLevel level, const std::string& message) {
      if (level == LogLevel::warning) {
        std::lock_guard lock(mutex_);
        lines_ += message + "\n";
      }
    });
  }
  // An empty handler replaces the one from the constructor; otherwise the next log line would run
  // a callback into a destroyed object.
  ~WarningCapture() { Log().setWebConsoleHandler({}); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

class EntraTokenValidatorTest : public testing::Test {
 protected:
  // The keys are made once for the whole suite and only read by the tests. SetUp() publishes key-1
  // alone, so key-2 serves as the key that the tenant does not have until a test publishes it.
  static void SetUpTestSuite() {
    key_ = new test::TestSigningKey("key-1");
    other_ = new test::TestSigningKey("key-2");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // Each test gets a new validator with an empty key cache, so request counts start from zero. The
  // validator reads the time through the lambda at each call, which is why a test moves time
  // simply by assigning now_.
  void SetUp() override {
    now_ = Clock::from_time_t(1'800'000'000);
    publish({*key_});
    validator_ = std::make_shared<EntraTokenValidator>(
        EntraTokenValidator::Options{kAuthority, getter_, [this] { return now_.load(); }, blocking_.executor()});
  }

  // Replaces the discovery document and the key set at the publisher only. Keys the validator has
  // already fetched stay as they are, so a change becomes visible to it at its next fetch. The
  // reference wrappers let callers list keys in braces without copying them.
  void publish(const std::vector<std::reference_wrapper<const test::TestSigningKey>>& keys) {
    json set = {{"keys", json::array()}};
    for (const test::TestSigningKey& k : keys) set["keys"].push_back(k.jwk());
    getter_->set(kDiscovery, json{{"issuer", kIssuer}, {"jwks_uri", kKeysUrl}}.dump());
    getter_->set(kKeysUrl, set.dump());
  }

  // A double, because the lifetime claims are JSON numbers that may have a fraction; the clock
  // itself is cut to whole seconds.
  double nowSeconds() const { return static_cast<double>(Clock::to_time_t(now_.load())); }

  // The lifetime is worked out from the fake clock at the moment of the call. Tests that move the
  // clock by hours must therefore call this again for a new token, or the token would expire
  // before the key cache is put to the test.
  json goodClaims() const {
    return {{"iss", kIssuer},           {"aud", kClient},
            {"exp", nowSeconds() + 600}, {"nbf", nowSeconds() - 60},
            {"preferred_username", "Ada@Example.com"}};
  }

  ValidationResult validate(const std::string& token, const std::string& tenant = kTenant) {
    return validator_->validate(token, tenant, kClient);
  }

  static test::TestSigningKey* key_;
  static test::TestSigningKey* other_;
  // First: the fetches' ends drop their hold on the cache here, after the
  // validator has gone.
  WorkerThreads blocking_{"Blocking pool", 1};
  // Atomic because the validator's clock callback may run on a fetch's thread while the test moves
  // the time.
  std::atomic<Clock::time_point> now_;
  std::shared_ptr<test::FakeGetter> getter_ = std::make_shared<test::FakeGetter>();
  // Declared last and so destroyed first, while the getter, the clock and the executor that its
  // options refer to still exist.
  std::shared_ptr<EntraTokenValidator> validator_;
};
test::TestSigningKey* EntraTokenValidatorTest::key_ = nullptr;
test::TestSigningKey* EntraTokenValidatorTest::other_ = nullptr;

TEST_F(EntraTokenValidatorTest, GoodTokenNamesItsPreferredUsername) {
  auto result = validate(key_->token(goodClaims()));
  EXPECT_TRUE(result.isValid);
  EXPECT_EQ(result.email, "Ada@Example.com");
  // Discovery and key set, once each.
  EXPECT_EQ(getter_->requests(), 2);
  // The second validation must be served from the cached key set, so the count stays at two.
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
  EXPECT_EQ(getter_->requests(), 2);
}

TEST_F(EntraTokenValidatorTest, ClaimFaultsAreNotValid) {
  // Each case spoils one claim of an otherwise good set and signs the result with the published
  // key, so the refusal can come from that claim alone. The expiry has to lie strictly after now:
  // with the clock at 1800000000, an "exp" of 1800000000 is already refused.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  const double now = nowSeconds();
  const Case cases[] = {
      {"issuer with trailing slash", [](json& c) { c["iss"] = kIssuer + "/"; }},
      {"issuer in another letter case", [](json& c) { c["iss"] = "https://IDP.test/" + std::string(kTenant) + "/v2.0"; }},
      {"issuer of another tenant", [](json& c) { c["iss"] = std::string(kAuthority) + "other.example/v2.0"; }},
      {"no issuer", [](json& c) { c.erase("iss"); }},
      {"another audience", [](json& c) { c["aud"] = "someone-else"; }},
      {"audience as a list", [](json& c) { c["aud"] = json::array({kClient}); }},
      {"no audience", [](json& c) { c.erase("aud"); }},
      {"expired", [now](json& c) { c["exp"] = now - 1; }},
      {"expires this second", [now](json& c) { c["exp"] = now; }},
      {"no expiry", [](json& c) { c.erase("exp"); }},
      {"expiry as text", [now](json& c) { c["exp"] = std::to_string(now + 600); }},
      {"not yet valid", [now](json& c) { c["nbf"] = now + 1; }},
      {"name claim as a number", [](json& c) { c["preferred_username"] = 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json claims = goodClaims();
    c.change(claims);
    auto result = validate(key_->token(claims));
    EXPECT_FALSE(result.isValid);
    // A refused claim yields no address at all, not even the one the token names.
    EXPECT_FALSE(result.email.has_value());
  }
}

TEST_F(EntraTokenValidatorTest, LifetimeBoundsAndNullClaims) {
  json claims = goodClaims();
  // With the clock at 1800000000 this is 1800000000.5, still in the future. Cutting it to whole
  // seconds would make it equal to now, and the token would be refused like the "expires this
  // second" case.
  claims["exp"] = nowSeconds() + 0.5;  // fractional NumericDate
  claims["nbf"] = nowSeconds();        // not-before now is fine
  claims["upn"] = nullptr;             // null counts as absent
  EXPECT_TRUE(validate(key_->token(claims)).isValid);
  // "nbf" may be missing, unlike "iss", "aud" and "exp", whose absence is a fault.
  claims.erase("nbf");
  EXPECT_TRUE(validate(key_->token(claims)).isValid);
}

TEST_F(EntraTokenValidatorTest, AddressChoice) {
  struct Case {
    const char* name;
    json names;
    bool valid;
    // Tells two failures apart: nullopt means no usable name claim was found, while an empty
    // string means that one was chosen and turned out empty. A claim that is present but empty
    // does not fall through to the next one.
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {"upn when no preferred_username", {{"upn", "u@x.example"}}, true, "u@x.example"},
      {"empty preferred_username wins over upn", {{"preferred_username", ""}, {"upn", "u@x.example"}}, false, ""},
      // The unverified "email" claim never names the user.
      {"email claim alone", {{"email", "boss@x.example"}}, false, std::nullopt},
      {"preferred_username over email", {{"preferred_username", "p@x.example"}, {"email", "e@x.example"}}, true,
       "p@x.example"},
      {"no name at all", json::object(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json claims = goodClaims();
    // The default name has to go first, since update() only adds or overwrites; left in place, it
    // would win over "upn" and decide that case.
    claims.erase("preferred_username");
    claims.update(c.names);
    auto result = validate(key_->token(claims));
    EXPECT_EQ(result.isValid, c.valid);
    EXPECT_EQ(result.email, c.email);
  }
}

TEST_F(EntraTokenValidatorTest, MalformedTokensAreNotValidAndCostNoRequest) {
  std::string good = key_->token(goodClaims());
  auto firstDot = good.find('.');
  std::string header = good.substr(0, firstDot);
  // Keeps its leading dot, so that any header put in front of it gives a token of three pieces
  // again and only the header is at fault.
  std::string rest = good.substr(firstDot);
  std::string noKid = test::base64Url(json{{"alg", "RS256"}}.dump());
  // The padded header always ends up with a length of 4k+1, which no base64 text can have: a
  // header of 38 characters gets 4 - 2 + 1 = 3 more and becomes 41, and one of 40 gets 5 and
  // becomes 45. The HS256 case uses the modulus as its secret, a value that the key set makes
  // public, so such a signature proves nothing.
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"two pieces around an empty one", header + ".." + good.substr(good.rfind('.') + 1)},
      {"four pieces", good + ".extra"},
      {"header of 4k+1 characters", header + std::string(4 - header.size() % 4 + 1, 'A') + rest},
      {"header not JSON", test::base64Url("not json") + rest},
      {"header without kid", noKid + rest},
      {"lower-case rs256", key_->token(goodClaims(), {{"alg", "rs256"}})},
      {"none", key_->token(goodClaims(), {{"alg", "none"}})},
      {"HS256 keyed with the public modulus", test::hs256Token(goodClaims(), "key-1", key_->n())},
      {"white space in a piece", header + " " + rest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(validate(c.token).isValid);
  }
  // The key cache is still empty here, so looking up a key for any of these tokens would have
  // shown as a request. They are turned down on their text alone.
  EXPECT_EQ(getter_->requests(), 0);
}

TEST_F(EntraTokenValidatorTest, SignatureFaults) {
  json claims = goodClaims();
  std::string token = key_->token(claims);
  // A changed claim under the old signature.
  json changed = claims;
  changed["preferred_username"] = "mallory@example.com";
  // Header with its dot, the changed payload, then the old signature with its dot. The signature
  // covers the payload's text, so it no longer matches.
  std::string forged = token.substr(0, token.find('.') + 1) + test::base64Url(changed.dump()) +
                       token.substr(token.rfind('.'));
  EXPECT_FALSE(validate(forged).isValid);
  // Signed by a key the tenant does not publish, under a published kid.
  EXPECT_FALSE(validate(other_->token(claims, {{"kid", "key-1"}})).isValid);
  // A kid the key set lacks.
  EXPECT_FALSE(validate(other_->token(claims)).isValid);
  // Standard base64 characters in the pieces are read as well.
  std::string plus = token;
  // '-' and '+' both stand for 62 and '_' and '/' for 63, so the pieces decode to the same bytes
  // as before.
  std::replace(plus.begin(), plus.end(), '-', '+');
  std::replace(plus.begin(), plus.end(), '_', '/');
  EXPECT_TRUE(validate(plus).isValid);
}

TEST_F(EntraTokenValidatorTest, TenantTextNeverReachesAnAddressUnchecked) {
  std::string token = key_->token(goodClaims());
  // The tenant becomes part of the address that is fetched, so characters with a meaning there
  // must not get through. With "contoso.example#", for instance, the rest of the path would turn
  // into a fragment and another address would be asked.
  for (std::string tenant : {"contoso example", "evil.example/x?", "../common", "a", "", "xn--bcher-kva.example\n",
                             "contoso.example#", "user@host.example"}) {
    SCOPED_TRACE(tenant);
    EXPECT_FALSE(validate(token, tenant).isValid);
  }
  EXPECT_EQ(getter_->requests(), 0);
  // Both forms of a tenant pass, a domain name and a GUID in either letter case. A label that
  // starts with a hyphen does not, nor does a bare word such as "common".
  EXPECT_TRUE(CryptoHelper::isValidTenantId("contoso.onmicrosoft.com"));
  EXPECT_TRUE(CryptoHelper::isValidTenantId("3F2C1A6E-7B7D-4C55-9D0A-2B1E8F6C4D21"));
  EXPECT_FALSE(CryptoHelper::isValidTenantId("-bad.example"));
  EXPECT_FALSE(CryptoHelper::isValidTenantId("common"));
}

TEST_F(EntraTokenValidatorTest, UnreachablePublisherOnFirstUse) {
  // Each failure starts the tenant's back-off; the clock moves past it
  // before the next attempt.
  const auto pastBackOff = [this] { now_ = now_.load() + CryptoHelper::JWKSCache::kFailureBackOff; };
  // With the table empty, the getter fails as for a host that cannot be reached. The steps after
  // it fail later in the chain: first at a key-set address that is no URL, then at a key set that
  // cannot be decoded.
  getter_->clear();
  EXPECT_FALSE(validate(key_->token(goodClaims())).isValid);
  pastBackOff();
  getter_->set(kDiscovery, json{{"jwks_uri", "not a url"}}.dump());
  EXPECT_FALSE(validate(key_->token(goodClaims())).isValid);
  pastBackOff();
  getter_->set(kDiscovery, json{{"jwks_uri", kKeysUrl}}.dump());
  // One key lacking "n" (an elliptic-curve key) spoils the whole set.
  getter_->set(kKeysUrl, json{{"keys", {key_->jwk(), {{"kid", "ec"}, {"kty", "EC"}, {"crv", "P-256"}}}}}.dump());
  EXPECT_FALSE(validate(key_->token(goodClaims())).isValid);
  pastBackOff();
  // The same validator recovers once the documents are good, so none of the failures before has
  // left a lasting mark.
  publish({*key_});
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
}

TEST_F(EntraTokenValidatorTest, FailedTenantIsNotFetchedAgainDuringItsBackOff) {
  getter_->clear();
  EXPECT_FALSE(validate(key_->token(goodClaims())).isValid);
  const int afterFailure = getter_->requests();
  publish({*key_});
  // The good documents are back already, yet one second before the end of the back-off the tenant
  // is refused without a request. The second added below lands exactly on the end, where fetching
  // is allowed again.
  now_ = now_.load() + CryptoHelper::JWKSCache::kFailureBackOff - 1s;
  EXPECT_FALSE(validate(key_->token(goodClaims())).isValid);
  EXPECT_EQ(getter_->requests(), afterFailure);
  now_ = now_.load() + 1s;
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
}

// Runs keysAsync() and keeps what it answers.
struct KeysAnswer {
  std::mutex mutex;
  bool answered = false;
  std::optional<std::vector<CryptoHelper::JWKey>> keys;
  // The callback holds a pointer to this object, so the answer must neither move nor die before it
  // has been called. Tests read the keys without the lock, which is sound only after done() has
  // returned true.
  CryptoHelper::JWKSCache::KeysDone callback() {
    return [this](std::optional<std::vector<CryptoHelper::JWKey>> k) {
      std::lock_guard lock(mutex);
      answered = true;
      keys = std::move(k);
    };
  }
  bool done() {
    std::lock_guard lock(mutex);
    return answered;
  }
};

TEST_F(EntraTokenValidatorTest, RequestsForOneTenantShareItsFetch) {
  // Held before the calls, so that the first fetch is still open when the second and third request
  // for the tenant arrive.
  getter_->hold();
  KeysAnswer answers[3];
  for (auto& answer : answers) validator_->jwksCache().keysAsync(kTenant, "key-1", answer.callback());
  EXPECT_EQ(getter_->waiting(), 1u);
  EXPECT_FALSE(answers[0].done());
  getter_->release();  // the discovery document; the key set follows at once
  for (auto& answer : answers) {
    ASSERT_TRUE(test::waitFor([&] { return answer.done(); }, 10s));
    ASSERT_TRUE(answer.keys);
    EXPECT_EQ(answer.keys->front().kid, "key-1");
  }
  // One discovery document and one key set for three callers, where separate fetches would have
  // cost six requests.
  EXPECT_EQ(getter_->requests(), 2);
}

TEST_F(EntraTokenValidatorTest, AtMostAFewTenantsAreFetchedAtOnce) {
  getter_->hold();
  const std::size_t bound = CryptoHelper::JWKSCache::kMaxTenantFetches;
  // Sized once and never grown, because the callbacks point at the elements.
  std::vector<KeysAnswer> hanging(bound);
  for (std::size_t i = 0; i < bound; ++i) {
    validator_->jwksCache().keysAsync("tenant-" + std::to_string(i) + ".example", "k", hanging[i].callback());
  }
  EXPECT_EQ(getter_->waiting(), bound);
  // One more tenant is turned away at once, without a request.
  KeysAnswer refused;
  validator_->jwksCache().keysAsync(kTenant, "key-1", refused.callback());
  // Checked without waiting: the refusal has to be there while the other fetches still hang.
  EXPECT_TRUE(refused.done());
  EXPECT_FALSE(refused.keys);
  EXPECT_EQ(getter_->waiting(), bound);
  getter_->release();
  // These tenants have no documents, so their fetches fail, but each caller must still be
  // answered. Waiting for that also frees the places they hold; without it the validation below
  // could be turned away as well.
  for (auto& answer : hanging) EXPECT_TRUE(test::waitFor([&] { return answer.done(); }, 10s));
  // Past the others' fetches (and without a back-off of its own) it is
  // fetched as usual.
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
}

TEST_F(EntraTokenValidatorTest, KeyCacheLifetimes) {
  ASSERT_TRUE(validate(key_->token(goodClaims())).isValid);
  const int afterFirst = getter_->requests();
  const auto fetchedAt = now_.load();

  // Unknown kid: no new discovery before 300 s, one at 300 s.
  publish({*key_, *other_});
  // The cached set lacks key-2 although the publisher now has it. The wait between fetches for an
  // unknown kid keeps tokens with made-up kids from causing a request each.
  now_ = fetchedAt + 299s;
  EXPECT_FALSE(validate(other_->token(goodClaims())).isValid);
  EXPECT_EQ(getter_->requests(), afterFirst);
  now_ = fetchedAt + 300s;
  EXPECT_TRUE(validate(other_->token(goodClaims())).isValid);
  EXPECT_EQ(getter_->requests(), afterFirst + 2);

  // Known kid: served from the cache until 3600 s after the last fetch.
  const auto refetchedAt = now_.load();
  // Counted from the second fetch: this is 300 + 3599 = 3899 s after the first one, so keys aged
  // from the first fetch would already have been fetched anew.
  now_ = refetchedAt + 3599s;
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
  EXPECT_EQ(getter_->requests(), afterFirst + 2);
  now_ = refetchedAt + 3600s;
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
  EXPECT_EQ(getter_->requests(), afterFirst + 4);
}

TEST_F(EntraTokenValidatorTest, StaleKeysServeWhileRefetchFails) {
  ASSERT_TRUE(validate(key_->token(goodClaims())).isValid);
  getter_->clear();
  // Two hours are 7200 s, past the 3600 s for which cached keys serve without a fetch, so the next
  // validation tries the publisher and fails.
  now_ = now_.load() + 2h;
  WarningCapture warnings;
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
  EXPECT_NE(warnings.text().find("JWKS refetch failed, keeping the last keys: "), std::string::npos);
  // The failed fetch left the time of fetch alone: once its back-off is over
  // the next call tries again; until then the stored keys serve.
  const int before = getter_->requests();
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
  EXPECT_EQ(getter_->requests(), before);
  now_ = now_.load() + CryptoHelper::JWKSCache::kFailureBackOff;
  EXPECT_TRUE(validate(key_->token(goodClaims())).isValid);
  EXPECT_GT(getter_->requests(), before);
}

TEST_F(EntraTokenValidatorTest, TenantsAreCachedApart) {
  const std::string tenant2 = "fabrikam.example";
  // The document names no issuer, and tokens still pass: the issuer is checked against the
  // authority and the tenant asked for.
  getter_->set(std::string(kAuthority) + tenant2 + "/v2.0/.well-known/openid-configuration",
               json{{"jwks_uri", "https://idp.test/fabrikam/keys"}}.dump());
  getter_->set("https://idp.test/fabrikam/keys", json{{"keys", {other_->jwk()}}}.dump());
  json claims = goodClaims();
  claims["iss"] = std::string(kAuthority) + tenant2 + "/v2.0";
  EXPECT_TRUE(validate(other_->token(claims), tenant2).isValid);
  // A token of one tenant does not pass for the other.
  EXPECT_FALSE(validate(other_->token(claims), kTenant).isValid);
  EXPECT_FALSE(validate(key_->token(goodClaims()), tenant2).isValid);
}

}  // namespace
}  // namespace veltrix
