// Guards the broker against a real HTTPS identity provider on loopback (the
// fake one, with its own CA): the code is redeemed with the verifier that
// belongs to it, renewals use the refresh grant and the cache, a refused
// refresh token leads an interactive request back to the sheet, and an
// answer from another sign-in is refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/server_auth/fake_identity_provider.h"
#include "net/http_client.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "signin/token_client.h"
#include "unit/signin/signin_fakes.h"

namespace veltrix {
namespace {

using nlohmann::json;

// A sheet that asks the provider's authorize endpoint itself and ends with
// the address it redirects to, as a browser would. `swapCode` replaces the
// answer's code with one issued to another request.
class RedirectFollowingSheet : public SignInSheet {
 public:
  RedirectFollowingSheet(net::HttpClient& http, std::function<void(std::function<void()>)> post)
      : http_(http), post_(std::move(post)) {}

  int shown = 0;
  std::optional<std::string> swapCode;

  struct Shown : Session {
    void cancel() override {}
  };

  std::shared_ptr<Session> present(const std::string& url, const std::string&, Done done) override {
    ++shown;
    net::HttpRequest request;
    request.url = url;
    request.followRedirects = false;
    auto result = http_.perform(request);
    Outcome outcome;
    if (auto* response = std::get_if<net::HttpResponse>(&result); response && response->header("location")) {
      std::string location = *response->header("location");
      if (swapCode) {
        const auto code = AuthProtocol::queryValue(location, "code");
        if (code) location.replace(location.find(*code), code->size(), *swapCode);
      }
      outcome.url = location;
    } else {
      outcome.error = AuthError{"authentication_failed", "no redirect"};
    }
    post_([done = std::move(done), outcome] { done(outcome); });
    return std::make_shared<Shown>();
  }

 private:
  net::HttpClient& http_;
  std::function<void(std::function<void()>)> post_;
};

// The answer, with no error as "".
struct Reply {
  std::string result;
  std::string error;
};

class BrokerProviderTest : public ::testing::Test {
 protected:
  BrokerProviderTest() {
    net::HttpClient::Options options;
    options.extraCaFile = idp.caFile();
    http = net::HttpClient::create(options);
    sheet = std::make_shared<RedirectFollowingSheet>(*http, loop.poster());
    broker = makeBroker(idp.authority());
  }

  std::shared_ptr<AuthBroker> makeBroker(const std::string& authority) {
    AuthBroker::Options options;
    options.enabled = true;
    options.store = store;
    options.tokens = std::make_shared<TokenClient>(*http, authority, loop.poster());
    options.sheet = sheet;
    options.post = loop.poster();
    return AuthBroker::create(std::move(options));
  }

  Reply run(const std::string& command, const std::string& clientId, const std::string& scopes,
            const std::string& user, std::shared_ptr<AuthBroker> on = nullptr) {
    auto reply = std::make_shared<test::BrokerReply>();
    auto done = test::recordInto(reply);
    auto& target = on ? on : broker;
    if (command == "acquireToken") target->acquireToken(clientId, scopes, user, "", done);
    if (command == "acquireTokenSilent") target->acquireTokenSilent(clientId, scopes, user, "", done);
    EXPECT_TRUE(loop.pumpUntil([&] { return reply->done; }));
    return Reply{reply->result, reply->error.value_or("")};
  }

  json tokenRequests() { return json::parse(idp.trustingFetcher()->get(idp.authority() + "_control/requests")); }

  test::FakeIdentityProvider idp;
  test::ScopedTempDir dir;
  test::ManualLoop loop;
  std::unique_ptr<net::HttpClient> http;
  std::shared_ptr<RedirectFollowingSheet> sheet;
  std::shared_ptr<test::FakeSecretStore> keyring = std::make_shared<test::FakeSecretStore>();
  std::shared_ptr<AccountStore> store = std::make_shared<AccountStore>(dir.path() / "auth-accounts.json", keyring);
  std::shared_ptr<AuthBroker> broker;
};

TEST_F(BrokerProviderTest, SignInThenRenewalsFromCacheAndRefreshToken) {
  const Reply signIn = run("acquireToken", "client-1", R"(["User.Read"])", "me@x.test");
  ASSERT_EQ(signIn.error, "");
  const json result = json::parse(signIn.result);
  EXPECT_EQ(result["account"]["username"], "me@x.test");
  EXPECT_EQ(result["account"]["homeAccountId"],
            "00000000-0000-0000-66f3-3332eca7ea81.9188040d-6c67-4c5b-b112-36a304b66dad");
  EXPECT_EQ(result["account"]["environment"], "127.0.0.1");
  EXPECT_EQ(result["account"]["name"], "Test me");
  EXPECT_EQ(idp.stats()["token"], 1);

  // The same request again, in other letter case: from the cache.
  const Reply cached = run("acquireTokenSilent", "client-1", R"(["user.READ"])", "");
  EXPECT_EQ(cached.result, signIn.result);
  EXPECT_EQ(idp.stats()["token"], 1);

  // Other scopes: the refresh grant at the account's tenant.
  const Reply renewed = run("acquireTokenSilent", "client-1", R"(["Files.Read"])", "ME@x.test");
  ASSERT_EQ(renewed.error, "");
  EXPECT_NE(json::parse(renewed.result)["accessToken"], result["accessToken"]);
  const json requests = tokenRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["form"]["grant_type"], "authorization_code");
  EXPECT_EQ(requests[0]["tenant"], "common");
  EXPECT_EQ(requests[0]["contentType"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1]["form"]["grant_type"], "refresh_token");
  EXPECT_EQ(requests[1]["tenant"], "9188040d-6c67-4c5b-b112-36a304b66dad");
  EXPECT_EQ(requests[1]["form"]["scope"], "Files.Read openid profile offline_access");
  EXPECT_EQ(requests[1]["form"]["claims"], R"({"access_token":{"xms_cc":{"values":["cp1"]}}})");
  EXPECT_EQ(sheet->shown, 1);

  // The renewal's new refresh token replaced the old one.
  ASSERT_EQ(keyring->items().size(), 1u);
  EXPECT_NE(keyring->items().begin()->second, requests[1]["form"]["refresh_token"]);
}

TEST_F(BrokerProviderTest, ARefusedRefreshTokenSendsAnInteractiveRequestBackToTheSheet) {
  ASSERT_EQ(run("acquireToken", "client-1", "[]", "me@x.test").error, "");
  const std::string refreshToken = keyring->items().begin()->second;
  idp.trustingFetcher()->get(idp.authority() + "_control/revoke?token=" + refreshToken);
  broker->accessTokens().clear();

  const Reply silent = run("acquireTokenSilent", "client-1", "[]", "");
  EXPECT_EQ(silent.error, "[acquireTokenSilent] MSAL invalid_grant: AADSTS70000: The grant is not valid.");
  EXPECT_EQ(sheet->shown, 1);

  const Reply interactive = run("acquireToken", "client-1", "[]", "");
  ASSERT_EQ(interactive.error, "");
  EXPECT_EQ(sheet->shown, 2);
  EXPECT_NE(keyring->items().begin()->second, refreshToken);
}

TEST_F(BrokerProviderTest, AnswersThatDoNotBelongToTheRequestAreRefused) {
  static const struct {
    const char* hint;
    const char* error;
  } kCases[] = {
      {"deny@x.test", "[acquireToken] MSAL authentication_canceled: Sign-in failed."},
      {"wrong-state@x.test",
       "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      // Some 800 KB, under the answer's size cap, nested 300,000 levels deep.
      {"deep-id-token@x.test", "[acquireToken] MSAL invalid_response: The token answer does not say whose it is."},
      {"deep-client-info@x.test",
       "[acquireToken] MSAL invalid_response: The token answer does not say whose it is."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hint);
    EXPECT_EQ(run("acquireToken", "client-1", "[]", c.hint).error, c.error);
  }

  // A code issued to another sign-in (its challenge, not ours) is refused by
  // the provider: the verifier does not match.
  auto other = http->perform(net::HttpRequest{
      .url = AuthProtocol::authorizeUrl(idp.authority(), {"client-1", "msalclient-1://auth", "openid",
                                                          AuthProtocol::codeChallenge("another verifier"), "s", "{}",
                                                          ""}),
      .followRedirects = false});
  ASSERT_TRUE(std::holds_alternative<net::HttpResponse>(other));
  sheet->swapCode = AuthProtocol::queryValue(*std::get<net::HttpResponse>(other).header("location"), "code");
  EXPECT_EQ(run("acquireToken", "client-1", "[]", "").error,
            "[acquireToken] MSAL invalid_grant: AADSTS70000: The grant is not valid.");
  EXPECT_TRUE(keyring->items().empty());
  EXPECT_TRUE(store->load().empty());
}

TEST_F(BrokerProviderTest, AnUnreachableProviderIsANetworkError) {
  ASSERT_EQ(run("acquireToken", "client-1", "[]", "me@x.test").error, "");
  // The same store, over an authority where nothing listens.
  auto offline = makeBroker("https://127.0.0.1:1/");
  const Reply reply = run("acquireTokenSilent", "client-1", "[]", "", offline);
  EXPECT_TRUE(reply.error.starts_with("[acquireTokenSilent] MSAL network_error: ")) << reply.error;
}

}  // namespace
}  // namespace veltrix
