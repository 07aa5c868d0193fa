// Token validation against the fake identity provider over real HTTPS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "fake_identity_provider.h"
#include "http/worker_threads.h"
#include "session/entra_token_validator.h"

namespace veltrix {
namespace {
using namespace std::chrono_literals;
using CryptoHelper::EntraTokenValidator;

constexpr const char* kTenant = "9b0c6f1e-54a1-4c7b-8e3d-0f2a6d5c4b3a";
constexpr const char* kClient = "c5d4e3f2-0000-4111-8222-933344445555";
constexpr const char* kUser = "grace@contoso.example";

// One fake provider serves the whole suite while each test gets its own worker pool. The
// provider's request counters therefore run on from test to test, and tests compare differences
// instead of absolute counts.
class IdentityProviderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { idp_ = new test::FakeIdentityProvider(); }
  static void TearDownTestSuite() { delete idp_; }

  // Each call builds a new validator, so a test that counts fetches has to keep one instance for
  // all its tokens.
  std::shared_ptr<EntraTokenValidator> validator() {
    return std::make_shared<EntraTokenValidator>(
        EntraTokenValidator::Options{idp_->authority(), idp_->trustingFetcher(), {}, blocking_.executor()});
  }

  static test::FakeIdentityProvider* idp_;
  // Where the fetches' ends drop their hold on the validators' caches.
  WorkerThreads blocking_{"Blocking pool", 1};
};
test::FakeIdentityProvider* IdentityProviderTest::idp_ = nullptr;

TEST_F(IdentityProviderTest, TokensOfEachKind) {
  auto v = validator();
  const struct {
    const char* kind;
    bool valid;
    // A rejected token must also yield no address, so nullopt is compared like any other value.
    std::optional<std::string> email;
  } cases[] = {
      {"valid", true, kUser},
      {"upn-only", true, kUser},
      {"email-only", false, std::nullopt},
      {"wrong-issuer", false, std::nullopt},
      {"wrong-audience", false, std::nullopt},
      {"expired", false, std::nullopt},
      {"not-yet-valid", false, std::nullopt},
      {"hs256", false, std::nullopt},
      {"unknown-kid", false, std::nullopt},
  };
  auto before = idp_->stats();
  // The order of the rows matters: "valid" comes first and makes the validator fetch the keys, so
  // "unknown-kid" at the end meets a key set that was loaded moments ago.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto result = v->validate(idp_->token(c.kind, kTenant, kClient, kUser), kTenant, kClient);
    EXPECT_EQ(result.isValid, c.valid);
    EXPECT_EQ(result.email, c.email);
  }
  // One discovery for the tenant; the unknown kid within 300 s costs nothing.
  auto after = idp_->stats();
  EXPECT_EQ(after["discovery"].get<int>() - before["discovery"].get<int>(), 1);
  EXPECT_EQ(after["keys"].get<int>() - before["keys"].get<int>(), 1);
}

TEST_F(IdentityProviderTest, ValidatesOffTheCallersThread) {
  auto v = validator();
  std::string token = idp_->token("valid", kTenant, kClient, kUser);
  boost::asio::io_context context;
  auto callerThread = std::this_thread::get_id();
  std::thread::id resumedOn;
  // Nothing runs yet: the coroutine is only queued on context, and use_future turns its result or
  // exception into a future.
  auto future = boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<CryptoHelper::ValidationResult> {
        auto result = co_await v->validateAsync(token, kTenant, kClient);
        resumedOn = std::this_thread::get_id();
        co_return result;
      },
      boost::asio::use_future);
  // Runs the coroutine on this thread and returns once it has finished. Calling future.get()
  // before this would block forever, as no other thread runs context.
  context.run();
  auto result = future.get();
  EXPECT_TRUE(result.isValid);
  EXPECT_EQ(result.email, kUser);
  // The coroutine is bound to context's executor, so it continues on the thread inside run(),
  // whichever thread completed the validation.
  EXPECT_EQ(resumedOn, callerThread);
}

TEST_F(IdentityProviderTest, KeySetOnlyOverHttps) {
  // The discovery names an http:// key-set address: refused, not fetched.
  const std::string tenant = "plain-http.example";
  auto before = idp_->stats();
  EXPECT_FALSE(validator()->validate(idp_->token("valid", tenant, kClient, kUser), tenant, kClient).isValid);
  EXPECT_EQ(idp_->stats()["keys"], before["keys"]);
  // Asks the fetcher directly, with no validator in between: plain http to the provider's own port
  // must end in HttpGetError too.
  EXPECT_THROW(idp_->trustingFetcher()->get("http://127.0.0.1:" + std::to_string(idp_->port()) + "/_control/stats"),
               HttpGetError);
}

TEST_F(IdentityProviderTest, FetchChecksCertificateSizeAndTime) {
  // The path is appended without a separator, which relies on authority() ending in a slash.
  const std::string stats = idp_->authority() + "_control/stats";
  // The system's trust anchors do not know the test CA.
  EXPECT_THROW(ClientHttpGetter(net::HttpClient::create({}), {}).get(stats), HttpGetError);
  // A wrong host name for the certificate (it names 127.0.0.1 only).
  EXPECT_THROW(idp_->trustingFetcher()->get("https://localhost:" + std::to_string(idp_->port()) + "/_control/stats"),
               HttpGetError);
  // The counterpart of the two refusals above: the same address works with the right trust anchor
  // and host name, so the provider was up.
  EXPECT_NO_THROW(idp_->trustingFetcher()->get(stats));

  ClientHttpGetter::Options small;
  small.maxBodyBytes = 64;
  // A try block instead of EXPECT_THROW, because the message is examined as well.
  try {
    idp_->trustingFetcher(small)->get(idp_->authority() + std::string(kTenant) + "/discovery/v2.0/keys");
    ADD_FAILURE() << "a body over the cap was accepted";
  } catch (const HttpGetError& error) {
    // The text must name the cap of 64, which tells this refusal from a failed connection that
    // throws the same type.
    EXPECT_NE(std::string(error.what()).find("64 bytes"), std::string::npos) << error.what();
  }

  ClientHttpGetter::Options quick;
  quick.totalTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(idp_->trustingFetcher(quick)->get(idp_->authority() + "slow"), HttpGetError);
  // The bound is far above the 300 ms limit to tolerate a loaded machine, yet still fails if the
  // time-out is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(IdentityProviderTest, UnreachableAuthority) {
  auto v = std::make_shared<EntraTokenValidator>(
      EntraTokenValidator::Options{"https://127.0.0.1:1/", idp_->trustingFetcher(), {}, blocking_.executor()});
  // The token is a good one, so only the failed fetch can make it invalid. The failure must come
  // back as a result: an exception from validate() would fail the test.
  EXPECT_FALSE(v->validate(idp_->token("valid", kTenant, kClient, kUser), kTenant, kClient).isValid);
}

}  // namespace
}  // namespace veltrix
