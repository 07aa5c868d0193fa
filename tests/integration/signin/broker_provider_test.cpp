// Guards the broker against a real HTTPS identity provider on loopback (the
// fake one, with its own CA): the code is redeemed with the verifier that
// belongs to it, renewals use the refresh grant and the cache, a refused
// refresh token leads an interactive request back to the sheet, and an
// answer from another sign-in is refused.

#include <glib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include <nlohmann/json.hpp>

#include "integration/server_auth/fake_identity_provider.h"
#include "net/http_client.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "signin/loopback_redirect.h"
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

// A browser that asks the provider's authorize endpoint itself and takes the
// redirect as a browser would: to the application through `back` (what the
// scheme's hand-off does), or for a loopback redirect URI with a real request
// from curl. `forgeFirst` sends a return with another state ahead of it;
// `swapCode` replaces the code with one issued to another request.
class RedirectFollowingBrowser : public BrowserLauncher {
 public:
  RedirectFollowingBrowser(net::HttpClient& http, std::function<void(std::function<void()>)> post)
      : http_(http), post_(std::move(post)) {}

  std::function<void(const std::string& url)> back;
  std::optional<std::string> swapCode;
  bool forgeFirst = false;
  int opened = 0;
  std::future<std::string> loopbackAnswer;

  std::unique_ptr<Opened> open(const std::string& url, Done done) override {
    ++opened;
    net::HttpRequest request;
    request.url = url;
    request.followRedirects = false;
    auto result = http_.perform(request);
    auto* response = std::get_if<net::HttpResponse>(&result);
    std::string location = response && response->header("location") ? *response->header("location") : "";
    if (swapCode) {
      const auto code = AuthProtocol::queryValue(location, "code");
      if (code) location.replace(location.find(*code), code->size(), *swapCode);
    }
    post_([done = std::move(done)] { done({Status::launched, {}}); });
    if (location.starts_with("http://127.0.0.1:")) {
      loopbackAnswer = std::async(std::launch::async, [location] {
        std::string output;
        if (FILE* pipe = popen(("curl -s --max-time 20 '" + location + "'").c_str(), "r")) {
          char buffer[4096];
          std::size_t n = 0;
          while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
          pclose(pipe);
        }
        return output;
      });
      return nullptr;
    }
    post_([this, location] {
      if (forgeFirst) back(location.substr(0, location.find('?')) + "?code=forged&state=forged");
      back(location);
    });
    return nullptr;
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
    browser = std::make_shared<RedirectFollowingBrowser>(*http, loop.poster());
    broker = makeBroker(idp.authority());
  }

  std::shared_ptr<AuthBroker> makeBroker(const std::string& authority, bool inBrowser = false,
                                         std::optional<std::string> redirectUri = std::nullopt) {
    AuthBroker::Options options;
    options.enabled = true;
    options.store = store;
    options.tokens = std::make_shared<TokenClient>(*http, authority, loop.poster());
    options.sheet = sheet;
    options.post = loop.poster();
    options.redirectUri = [redirectUri] { return redirectUri; };
    if (inBrowser) {
      options.browser = browser;
      options.loopback = makeGioLoopbackRedirectListener({"Test"});
    }
    auto made = AuthBroker::create(std::move(options));
    if (inBrowser) {
      browser->back = [weak = std::weak_ptr<AuthBroker>(made)](const std::string& url) {
        if (auto broker = weak.lock()) broker->acceptRedirect(url);
      };
    }
    return made;
  }

  Reply run(const std::string& command, const std::string& clientId, const std::string& scopes,
            const std::string& user, std::shared_ptr<AuthBroker> on = nullptr) {
    auto reply = std::make_shared<test::BrokerReply>();
    auto done = test::recordInto(reply);
    auto& target = on ? on : broker;
    if (command == "acquireToken") target->acquireToken(clientId, scopes, user, "", done);
    if (command == "acquireTokenSilent") target->acquireTokenSilent(clientId, scopes, user, "", done);
    // The loopback listener serves on the GLib main loop.
    EXPECT_TRUE(loop.pumpUntil([&] {
      g_main_context_iteration(nullptr, FALSE);
      return reply->done;
    }));
    return Reply{reply->result, reply->error.value_or("")};
  }

  // A code the provider issued to another request (its challenge, not any
  // of the broker's); none when the provider did not redirect.
  std::optional<std::string> codeOfAnotherSignIn() {
    auto other = http->perform(net::HttpRequest{
        .url = AuthProtocol::authorizeUrl(idp.authority(), {"client-1", "msalclient-1://auth", "openid",
                                                            AuthProtocol::codeChallenge("another verifier"), "s",
                                                            "{}", ""}),
        .followRedirects = false});
    auto* response = std::get_if<net::HttpResponse>(&other);
    if (response == nullptr || !response->header("location")) return std::nullopt;
    return AuthProtocol::queryValue(*response->header("location"), "code");
  }

  json tokenRequests() { return json::parse(idp.trustingFetcher()->get(idp.authority() + "_control/requests")); }

  test::FakeIdentityProvider idp;
  test::ScopedTempDir dir;
  test::ManualLoop loop;
  std::unique_ptr<net::HttpClient> http;
  std::shared_ptr<RedirectFollowingSheet> sheet;
  std::shared_ptr<RedirectFollowingBrowser> browser;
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
  sheet->swapCode = codeOfAnotherSignIn();
  ASSERT_TRUE(sheet->swapCode);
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

TEST_F(BrokerProviderTest, TheBrowsersReturnThroughTheSchemeSignsIn) {
  auto inBrowser = makeBroker(idp.authority(), true);
  browser->forgeFirst = true;
  const Reply reply = run("acquireToken", "client-1", R"(["User.Read"])", "me@x.test", inBrowser);
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(json::parse(reply.result)["account"]["username"], "me@x.test");
  EXPECT_EQ(browser->opened, 1);
  EXPECT_EQ(sheet->shown, 0);
  EXPECT_EQ(idp.stats()["token"], 1);
  const json requests = tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["form"]["redirect_uri"], "msalclient-1://auth");
  EXPECT_EQ(keyring->items().size(), 1u);
}

TEST_F(BrokerProviderTest, AnotherSignInsCodeWithThisStateIsRefusedByTheProvider) {
  // A code issued to another request (its challenge, not ours), sent back
  // with this sign-in's state: the verifier does not match.
  browser->swapCode = codeOfAnotherSignIn();
  ASSERT_TRUE(browser->swapCode);
  auto inBrowser = makeBroker(idp.authority(), true);
  EXPECT_EQ(run("acquireToken", "client-1", "[]", "", inBrowser).error,
            "[acquireToken] MSAL invalid_grant: AADSTS70000: The grant is not valid.");
  EXPECT_TRUE(keyring->items().empty());
  EXPECT_TRUE(store->load().empty());
}

TEST_F(BrokerProviderTest, TheLoopbackRoadServesItsOwnPort) {
  auto inBrowser = makeBroker(idp.authority(), true, "http://127.0.0.1/done");
  const Reply reply = run("acquireToken", "client-1", "[]", "me@x.test", inBrowser);
  ASSERT_EQ(reply.error, "");
  const json requests = tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string redirect = requests[0]["form"]["redirect_uri"];
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/done")) << redirect;
  ASSERT_TRUE(browser->loopbackAnswer.valid());
  EXPECT_NE(browser->loopbackAnswer.get().find("You may close this window"), std::string::npos);
}

}  // namespace
}  // namespace veltrix
