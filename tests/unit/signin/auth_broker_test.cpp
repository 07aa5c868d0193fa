// Guards the broker's operations end to end over fakes of the keyring, the
// network and the sheet: which requests go out, which answers the page gets
// (the exact error texts), when the sheet is shown, what the cache saves, and
// that concurrent operations leave a consistent store.

#include "signin/auth_broker.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "signin/account_store.h"
#include "signin/token_client.h"
#include "signin_fakes.h"

namespace veltrix {
namespace {

using nlohmann::json;
using std::chrono::seconds;

using test::b64;
using test::formOf;
using test::tokenBody;

using Reply = test::BrokerReply;

// Nothing runs on its own here: work is posted to a manual loop and moves on when a test pumps it,
// while requests and sheets are recorded and wait for the test to answer them. That lets a test
// stop between any two steps of a sign-in.
class AuthBrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<AuthBroker> makeBroker() {
    AuthBroker::Options options;
    options.enabled = true;
    options.store = store;
    options.tokens = std::make_shared<TokenClient>(http, "https://idp.test/", loop.poster());
    options.sheet = sheet;
    options.post = loop.poster();
    // The clock, the redirect setting and the random switch are read through this at each use, so
    // a test can change them after the broker has been made.
    options.now = [this] { return now; };
    options.redirectUri = [this] { return redirectSetting; };
    options.random = [this](std::size_t n) -> std::optional<std::vector<std::uint8_t>> {
      // No value stands for a generator that failed. Otherwise the bytes are really random, so
      // tests must read the state from the sheet's address.
      if (randomBroken) return std::nullopt;
      return AuthProtocol::systemRandom()(n);
    };
    return AuthBroker::create(std::move(options));
  }

  std::shared_ptr<Reply> call(const std::string& command, const std::string& clientId, const std::string& scopes,
                              const std::string& user, const std::string& claims = "") {
    // The reply is shared with the callback, which fills it later while the loop is pumped. A
    // command that matches none of the three starts nothing, and waiting for its reply would fail.
    auto reply = std::make_shared<Reply>();
    auto done = test::recordInto(reply);
    if (command == "acquireToken") broker->acquireToken(clientId, scopes, user, claims, done);
    if (command == "acquireTokenSilent") broker->acquireTokenSilent(clientId, scopes, user, claims, done);
    if (command == "signOut") broker->signOut(clientId, user, done);
    return reply;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
  // line. The same holds for the two waits below.
  void waitDone(const std::shared_ptr<Reply>& reply) { ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; })); }
  // The number is a total since the start of the test, not of new requests, so callers note the
  // size first and wait for one more.
  void waitRequests(std::size_t n) { ASSERT_TRUE(loop.pumpUntil([&] { return http.requests.size() >= n; })); }
  void waitSheets(std::size_t n) { ASSERT_TRUE(loop.pumpUntil([&] { return sheet->shown.size() >= n; })); }

  // An interactive sign-in of `user` for `client`, through the sheet.
  std::string signIn(const std::string& client, const std::string& user, const std::string& refreshToken) {
    // The client must have no usable account for this user yet; otherwise a cached result or a
    // renewal would come before the sheet and the wait below would fail.
    auto reply = call("acquireToken", client, R"(["User.Read"])", user);
    // The size is read after the call, which works because the sheet appears only once the loop is
    // pumped.
    waitSheets(sheet->shown.size() + 1);
    auto shown = sheet->shown.back();
    const auto state = AuthProtocol::queryValue(shown->url, "state");
    // Noted before the sheet finishes, so that it is the index of the token request which that
    // finish sets off.
    const std::size_t index = http.requests.size();
    shown->finish({"msal" + client + "://auth?code=CODE-1&state=" + state.value_or(""), std::nullopt});
    waitRequests(index + 1);
    // The code alone does not complete the sign-in; the page is answered only after the token
    // endpoint is.
    EXPECT_FALSE(reply->done) << reply->error.value_or("");
    http.answer(index, 200, tokenBody(user, "AT-" + user, refreshToken));
    waitDone(reply);
    EXPECT_EQ(reply->error, std::nullopt);
    return reply->result;
  }

  bool logged(const std::string& text) { return log.hasLine(text); }
  bool loggedAnywhere(const std::string& fragment) { return log.contains(fragment); }

  test::ScopedLogLines log;
  test::ScopedTempDir dir;
  test::ManualLoop loop;
  test::FakeHttpClient http;
  std::shared_ptr<test::FakeSheet> sheet = std::make_shared<test::FakeSheet>();
  std::shared_ptr<test::FakeSecretStore> keyring = std::make_shared<test::FakeSecretStore>();
  std::shared_ptr<AccountStore> store =
      std::make_shared<AccountStore>(dir.path() / "auth-accounts.json", keyring);
  // A fixed start, so that expiry depends only on how far a test moves the clock.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  std::optional<std::string> redirectSetting;
  bool randomBroken = false;
  // Must stay the last member: makeBroker uses the ones above, and being destroyed first, the
  // broker does not outlive what its callbacks refer to.
  std::shared_ptr<AuthBroker> broker = makeBroker();
};

TEST_F(AuthBrokerTest, InteractiveSignInRedeemsTheCodeWithItsVerifier) {
  auto reply = call("acquireToken", "c", R"(["User.Read"])", "me@x.test");
  waitSheets(1);
  auto shown = sheet->shown[0];
  EXPECT_EQ(shown->redirectUri, "msalc://auth");
  EXPECT_TRUE(shown->url.starts_with("https://idp.test/common/oauth2/v2.0/authorize?"));
  // The page asked for User.Read only. The broker adds the rest; offline_access is what asks for a
  // refresh token.
  EXPECT_EQ(AuthProtocol::queryValue(shown->url, "scope"), "User.Read openid profile offline_access");
  EXPECT_EQ(AuthProtocol::queryValue(shown->url, "login_hint"), "me@x.test");
  // The page gave no claims, yet the client capability cp1 is still declared.
  EXPECT_EQ(AuthProtocol::queryValue(shown->url, "claims"), R"({"access_token":{"xms_cc":{"values":["cp1"]}}})");
  // State and challenge are made inside the broker, so the address is the one place to learn them.
  const std::string state = *AuthProtocol::queryValue(shown->url, "state");
  const std::string challenge = *AuthProtocol::queryValue(shown->url, "code_challenge");
  EXPECT_TRUE(broker->hasSession());

  shown->finish({"msalc://auth?code=THE-CODE&state=" + state, std::nullopt});
  waitRequests(1);
  // The session covers only the sheet. It is over once the sheet has finished, even though the
  // token request is still open.
  EXPECT_FALSE(broker->hasSession());
  const auto& request = http.requests[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://idp.test/common/oauth2/v2.0/token");
  EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
  // Following a redirect could carry the code and its verifier to an address other than the token
  // endpoint.
  EXPECT_FALSE(request.followRedirects);
  auto form = formOf(request.body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "THE-CODE");
  EXPECT_EQ(form["redirect_uri"], "msalc://auth");
  // The verifier is sent only now, and its challenge must be the one in the first address. This is
  // how the endpoint can tell that the code is redeemed by whoever asked for it.
  EXPECT_EQ(AuthProtocol::codeChallenge(form["code_verifier"]), challenge);
  // Asks for the client information in the answer, from which the account's ids are taken.
  EXPECT_EQ(form["client_info"], "1");

  http.answer(0, 200, tokenBody("me@x.test", "AT-1", "RT-1"));
  waitDone(reply);
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["accessToken"], "AT-1");
  EXPECT_EQ(json::parse(reply->result)["account"]["environment"], "idp.test");
  // The home id joins uid and utid of the client information with a dot, and the client id goes
  // before it.
  EXPECT_EQ(keyring->items().at("c|uid.9188040d-6c67-4c5b-b112-36a304b66dad"), "RT-1");

  // Nothing secret reached the log.
  for (const char* secret : {"THE-CODE", "AT-1", "RT-1", state.c_str(), form["code_verifier"].c_str()}) {
    EXPECT_FALSE(loggedAnywhere(secret)) << secret;
  }
}

TEST_F(AuthBrokerTest, CachedResultIsReusedWhileItsTokenLives) {
  const std::string first = signIn("c", "me@x.test", "RT-1");
  const std::size_t requests = http.requests.size();

  // Scope and user differ from the first request only in letter case and must still find the same
  // cached result.
  auto again = call("acquireTokenSilent", "c", R"(["user.read"])", "ME@x.test");
  waitDone(again);
  EXPECT_EQ(again->result, first);
  EXPECT_EQ(http.requests.size(), requests);

  // Claims of the page's own bypass the cache, even white space.
  auto challenged = call("acquireTokenSilent", "c", R"(["User.Read"])", "", " ");
  waitRequests(requests + 1);
  EXPECT_EQ(formOf(http.requests.back().request.body)["grant_type"], "refresh_token");
  // This answer brings no new refresh token. The stored RT-1 has to remain, which the next renewal
  // checks.
  http.answer(requests, 200, tokenBody("me@x.test", "AT-2", ""));
  waitDone(challenged);

  // 300 seconds before expiry the cached result is no longer served.
  now += seconds(3599 - 300);
  // The clock has moved 3299 seconds, leaving exactly 300 of 3599, so the limit itself already
  // counts as too late.
  auto late = call("acquireTokenSilent", "c", R"(["User.Read"])", "");
  waitRequests(requests + 2);
  auto form = formOf(http.requests.back().request.body);
  EXPECT_EQ(form["refresh_token"], "RT-1");
  // A renewal goes to the account's own tenant, not to "common" as the first sign-in did.
  EXPECT_EQ(http.requests.back().request.url,
            "https://idp.test/9188040d-6c67-4c5b-b112-36a304b66dad/oauth2/v2.0/token");
  http.answer(requests + 1, 200, tokenBody("me@x.test", "AT-3", "RT-3"));
  waitDone(late);
  EXPECT_EQ(json::parse(late->result)["accessToken"], "AT-3");
  // The endpoint sent a new refresh token this time, and it must replace RT-1 in the keyring.
  EXPECT_EQ(keyring->items().begin()->second, "RT-3");
}

TEST_F(AuthBrokerTest, SilentRequestsNeverShowTheSheet) {
  auto none = call("acquireTokenSilent", "c", "[]", "");
  waitDone(none);
  // Having no account is not an error for a silent request: the page gets an empty result and can
  // decide to sign in.
  EXPECT_EQ(none->result, "");
  EXPECT_EQ(none->error, std::nullopt);
  EXPECT_TRUE(http.requests.empty());

  signIn("c", "me@x.test", "RT-1");
  // Without this the cached result would be served and the refresh token never tried.
  broker->accessTokens().clear();
  const std::size_t index = http.requests.size();
  auto refused = call("acquireTokenSilent", "c", R"(["User.Read"])", "");
  waitRequests(index + 1);
  http.answer(index, 400, R"({"error":"invalid_grant","error_description":"AADSTS700082: expired"})");
  waitDone(refused);
  EXPECT_EQ(refused->error, "[acquireTokenSilent] MSAL invalid_grant: AADSTS700082: expired");
  EXPECT_TRUE(logged(*refused->error));
  // The one sheet is that of signIn above; the refused renewal opened no other.
  EXPECT_EQ(sheet->shown.size(), 1u);
}

TEST_F(AuthBrokerTest, InteractiveRequestSignsInAgainOnlyAfterAnInteractionError) {
  signIn("c", "me@x.test", "RT-1");
  broker->accessTokens().clear();

  std::size_t index = http.requests.size();
  // An account with a token exists, so even the interactive command tries a quiet renewal before
  // it shows a sheet.
  auto offline = call("acquireToken", "c", R"(["User.Read"])", "");
  waitRequests(index + 1);
  // A network failure says nothing about the user's consent, so it ends the request instead of
  // opening a sheet.
  http.fail(index, "Could not connect");
  waitDone(offline);
  EXPECT_EQ(offline->error, "[acquireToken] MSAL network_error: Could not connect");
  EXPECT_EQ(sheet->shown.size(), 1u);

  index = http.requests.size();
  auto expired = call("acquireToken", "c", R"(["User.Read"])", "");
  waitRequests(index + 1);
  http.answer(index, 400, R"({"error":"interaction_required"})");
  waitSheets(2);
  EXPECT_TRUE(logged("[auth] Silent renewal needs the user (interaction_required): signing in"));
  // Once the sheet has been shown its own ending is reported, not the renewal error that led to
  // it.
  sheet->shown[1]->finish({std::nullopt, AuthError{"authentication_canceled", "User canceled authentication."}});
  waitDone(expired);
  EXPECT_EQ(expired->error, "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
}

TEST_F(AuthBrokerTest, AnswersNestedAsDeepAsAnAttackerLikesAreRefused) {
  // A token answer of some 800 KB, under its size cap, whose ID token, client
  // information or body nests 300,000 levels deep.
  const std::string deep = test::nestedJson(test::kHostileJsonDepth);
  // The deep member sits beside otherwise usable fields, so only the nesting can cause the
  // refusal.
  const std::string user = R"({"preferred_username":"me@x.test","name":"N","x":)" + deep + "}";
  const std::string client = R"({"uid":"uid","utid":"9188040d-6c67-4c5b-b112-36a304b66dad","x":)" + deep + "}";
  json withDeepIdToken = json::parse(tokenBody("me@x.test", "AT", "RT"));
  withDeepIdToken["id_token"] = b64("{}") + "." + b64(user) + ".s";
  json withDeepClientInfo = json::parse(tokenBody("me@x.test", "AT", "RT"));
  withDeepClientInfo["client_info"] = b64(client);
  std::string deepBody = tokenBody("me@x.test", "AT", "RT");
  // Inserted before the last character, which has to be the closing brace of the body.
  deepBody.insert(deepBody.size() - 1, R"(,"x":)" + deep);
  const struct {
    const char* part;
    std::string body;
    const char* expected;
  } kCases[] = {
      {"ID token", withDeepIdToken.dump(),
       "[acquireToken] MSAL invalid_response: The token answer does not say whose it is."},
      {"client information", withDeepClientInfo.dump(),
       "[acquireToken] MSAL invalid_response: The token answer does not say whose it is."},
      {"body", deepBody, "[acquireToken] MSAL invalid_response: The token endpoint did not answer with JSON."},
  };
  // A refused answer stores no account, so each row starts signed out and gets a sheet of its own.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.part);
    auto reply = call("acquireToken", "c", R"(["User.Read"])", "me@x.test");
    waitSheets(sheet->shown.size() + 1);
    auto shown = sheet->shown.back();
    const std::size_t index = http.requests.size();
    shown->finish({"msalc://auth?code=CODE&state=" + *AuthProtocol::queryValue(shown->url, "state"), std::nullopt});
    waitRequests(index + 1);
    http.answer(index, 200, c.body);
    waitDone(reply);
    EXPECT_EQ(reply->error, c.expected);
  }
  EXPECT_TRUE(keyring->items().empty());
}

TEST_F(AuthBrokerTest, OneSheetAtATime) {
  auto first = call("acquireToken", "c", "[]", "");
  waitSheets(1);
  // The second request fails at once rather than waiting its turn, and the first must not notice
  // it.
  auto second = call("acquireToken", "c", "[]", "");
  waitDone(second);
  EXPECT_EQ(second->error, "[acquireToken] MSAL interaction_in_progress: A sign-in is already in progress.");
  EXPECT_FALSE(first->done);
  EXPECT_TRUE(broker->hasSession());

  // Termination closes it; the waiting request fails.
  broker->cancelSession();
  // The session is gone as soon as cancelSession returns, while the waiting page gets its answer
  // only when the loop runs.
  EXPECT_FALSE(broker->hasSession());
  EXPECT_TRUE(sheet->shown[0]->cancelled);
  waitDone(first);
  EXPECT_EQ(first->error, "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
}

TEST_F(AuthBrokerTest, SheetEndingsBecomeTheirErrors) {
  // access_denied becomes a cancellation, other errors keep their name, and their description is
  // percent-decoded. An empty code is refused even with the right state, and a code behind "#" is
  // not part of the query. In the last row the sheet gives neither address nor error, which needs
  // an error of its own.
  static const struct {
    const char* returned;  // "%s" stands for the state sent
    std::optional<AuthError> error;
    const char* expected;
  } kCases[] = {
      {"msalc://auth?error=access_denied&state=%s", std::nullopt,
       "[acquireToken] MSAL authentication_canceled: Sign-in failed."},
      {"msalc://auth?error=server_error&error_description=Try%20later", std::nullopt,
       "[acquireToken] MSAL server_error: Try later"},
      {"msalc://auth?code=x&state=forged", std::nullopt,
       "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      {"msalc://auth?code=&state=%s", std::nullopt,
       "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      {"msalc://auth?code=x", std::nullopt,
       "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      {"msalc://auth#?code=x&state=%s", std::nullopt,
       "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      {"", AuthError{"authentication_failed", "TLS handshake failed"},
       "[acquireToken] MSAL authentication_failed: TLS handshake failed"},
      {nullptr, std::nullopt, "[acquireToken] MSAL authentication_failed: The sign-in sheet failed."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    auto reply = call("acquireToken", "c", "[]", "");
    waitSheets(sheet->shown.size() + 1);
    auto shown = sheet->shown.back();
    // The last row has a null pointer, from which a std::string must not be built.
    std::string returned = c.returned ? c.returned : "";
    if (auto at = returned.find("%s"); at != std::string::npos) {
      returned.replace(at, 2, *AuthProtocol::queryValue(shown->url, "state"));
    }
    // The sheet hands over either an address or an error; a row with an error passes no address,
    // whatever its text.
    shown->finish({c.returned && !c.error ? std::optional<std::string>(returned) : std::nullopt, c.error});
    waitDone(reply);
    EXPECT_EQ(reply->error, c.expected);
  }
  // None of these endings may reach the token endpoint, so no code is sent before its state has
  // been matched.
  EXPECT_TRUE(http.requests.empty());

  // A state that differs only in letter case is another state.
  auto reply = call("acquireToken", "c", "[]", "");
  waitSheets(sheet->shown.size() + 1);
  std::string state = *AuthProtocol::queryValue(sheet->shown.back()->url, "state");
  const auto letter = std::find_if(state.begin(), state.end(), [](char ch) { return std::isalpha(ch); });
  *letter = static_cast<char>(std::islower(*letter) ? std::toupper(*letter) : std::tolower(*letter));
  sheet->shown.back()->finish({"msalc://auth?code=x&state=" + state, std::nullopt});
  waitDone(reply);
  EXPECT_EQ(reply->error, "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request.");
}

TEST_F(AuthBrokerTest, FailuresBeforeTheSheet) {
  sheet->refuse = true;
  auto unshown = call("acquireToken", "c", "[]", "");
  waitDone(unshown);
  EXPECT_EQ(unshown->error, "[acquireToken] MSAL authentication_failed: The sign-in sheet could not be shown.");
  sheet->refuse = false;

  // The setting is read again for each request, so each change here takes effect on the same
  // broker.
  redirectSetting = "no-scheme";
  auto badRedirect = call("acquireToken", "c", "[]", "");
  waitDone(badRedirect);
  EXPECT_EQ(badRedirect->error,
            "[acquireToken] MSAL redirect_uri_validation_error: The redirect URI no-scheme has no scheme.");
  redirectSetting = "https://app.test/cb";
  auto managed = call("acquireToken", "c", "[]", "");
  waitSheets(1);
  EXPECT_EQ(sheet->shown[0]->redirectUri, "https://app.test/cb");
  // Only one sheet may be open, so this one is closed before the next request.
  broker->cancelSession();
  waitDone(managed);
  redirectSetting.reset();

  randomBroken = true;
  auto noRandom = call("acquireToken", "c", "[]", "");
  waitDone(noRandom);
  EXPECT_EQ(noRandom->error, "[acquireToken] MSAL authentication_failed: The secure random generator failed.");
  // The only sheet recorded is that of the https redirect; the other three requests ended before
  // one was shown.
  EXPECT_EQ(sheet->shown.size(), 1u);

  // randomBroken is still set here. Getting these errors instead of the generator's shows that
  // scopes and claims are checked before random bytes are needed. An empty scopes text is refused
  // although "[]" is accepted, and claims of "[]" are refused although they parse as JSON.
  static const struct {
    const char* command;
    const char* scopes;
    const char* claims;
    const char* error;
  } kCases[] = {
      {"acquireToken", "", "", "[acquireToken] MSAL invalid_request: The scopes are not a JSON array of strings."},
      {"acquireTokenSilent", "[1]", "",
       "[acquireTokenSilent] MSAL invalid_request: The scopes are not a JSON array of strings."},
      {"acquireToken", "[]", "[]",
       "[acquireToken] MSAL invalid_json_claims_format: You have configured a claims parameter that is not in JSON "
       "format."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto reply = call(c.command, "c", c.scopes, "", c.claims);
    waitDone(reply);
    EXPECT_EQ(reply->error, c.error);
  }
}

TEST_F(AuthBrokerTest, AStoredTenantThatCannotGoIntoAnAddressSendsNothing) {
  test::writeFile(dir.path() / "auth-accounts.json",
                  R"([{"clientId":"c","homeAccountId":"h","localAccountId":"l","tenantId":"evil.test/x?",
                       "username":"u@x","name":"n"}])");
  // The account needs a token to be chosen; without one the request would end with an empty result
  // and never come to the tenant.
  keyring->put("c|h", "RT");
  auto reply = call("acquireTokenSilent", "c", "[]", "");
  waitDone(reply);
  // The tenant becomes a path segment of the token address, where its "/" and "?" would change
  // which resource is asked for, so the request is refused before anything is sent.
  EXPECT_TRUE(reply->error && reply->error->starts_with("[acquireTokenSilent] MSAL invalid_request: "));
  EXPECT_TRUE(http.requests.empty());
}

TEST_F(AuthBrokerTest, SignOutRemovesTheClientsAccountsAndEmptiesTheCache) {
  signIn("c", "a@x.test", "RT-a");
  // Another account of the same client, and one of another client.
  auto second = call("acquireToken", "c", R"(["User.Read"])", "b@x.test");
  // Done by hand because signIn cannot pass another uid. With the same uid under the same client,
  // b would replace a instead of joining it.
  waitSheets(2);
  sheet->shown[1]->finish(
      {"msalc://auth?code=2&state=" + *AuthProtocol::queryValue(sheet->shown[1]->url, "state"), std::nullopt});
  waitRequests(2);
  http.answer(1, 200, tokenBody("b@x.test", "AT-b", "RT-b", "uid-b"));
  waitDone(second);
  signIn("d", "a@x.test", "RT-d");
  EXPECT_EQ(keyring->items().size(), 3u);

  auto out = call("signOut", "c", "", "");
  waitDone(out);
  EXPECT_EQ(out->result, "ok");
  EXPECT_TRUE(logged("[auth] Signed out 2 account(s)"));
  EXPECT_EQ(keyring->items().size(), 1u);
  // The cache is emptied as a whole, so the result of d goes too; its account and refresh token
  // stay.
  EXPECT_EQ(broker->accessTokens().size(), 0u);

  auto none = call("signOut", "c", "", "");
  waitDone(none);
  // Signing out with nobody signed in still succeeds, so a page may repeat it.
  EXPECT_EQ(none->result, "ok");
  EXPECT_TRUE(logged("[auth] Signed out 0 account(s)"));
  ASSERT_EQ(store->load().size(), 1u);
  EXPECT_EQ(store->load()[0].clientId, "d");
}

TEST_F(AuthBrokerTest, ConcurrentOperationsLeaveAConsistentStore) {
  // Twenty clients with one account each, renewed all at once while every
  // other one signs out.
  constexpr int kClients = 20;
  for (int i = 0; i < kClients; ++i) {
    // All accounts share one home id, so only the client id keeps their entries and keyring items
    // apart. Storing them directly also leaves the cache empty, which makes each silent request
    // below go to the network.
    store->store(Account{"c" + std::to_string(i), "uid.9188040d-6c67-4c5b-b112-36a304b66dad", "uid",
                         "9188040d-6c67-4c5b-b112-36a304b66dad", "me@x.test", "Me", "RT-old"});
  }
  std::vector<std::shared_ptr<Reply>> renewals;
  for (int i = 0; i < kClients; ++i) renewals.push_back(call("acquireTokenSilent", "c" + std::to_string(i), "[]", ""));
  waitRequests(kClients);
  std::vector<std::shared_ptr<Reply>> signOuts;
  for (std::size_t i = 0; i < kClients; ++i) {
    // Requests may have gone out in another order than the calls, so the client is read from the
    // form. Its name goes into the new token, which would reveal an answer credited to the wrong
    // account.
    const std::string client = formOf(http.requests[i].request.body)["client_id"];
    http.answer(i, 200, tokenBody("me@x.test", "AT", "RT-" + client));
    // The sign-out starts before the loop has handled the answer, so storing and removing the same
    // account overlap. Client c13 is signed out, c12 is not.
    if (std::stoi(client.substr(1)) % 2 == 1) signOuts.push_back(call("signOut", client, "", ""));
  }
  for (auto& reply : renewals) waitDone(reply);
  for (auto& reply : signOuts) waitDone(reply);

  const auto accounts = store->load();
  std::set<std::string> clients;
  for (const Account& account : accounts) {
    // A failed insertion means that two entries for one client are in the file.
    EXPECT_TRUE(clients.insert(account.clientId).second) << account.clientId;
    // An odd client may be back if its renewal was stored last, but then with the new token;
    // RT-old must not return for anyone.
    EXPECT_EQ(account.refreshToken, "RT-" + account.clientId);
  }
  // Whichever came last for each odd client, the file and keyring agree.
  EXPECT_EQ(keyring->items().size(), accounts.size());
  // Even clients were never signed out, so a missing one means that a concurrent write lost its
  // entry.
  for (int i = 0; i < kClients; i += 2) EXPECT_EQ(clients.count("c" + std::to_string(i)), 1u) << i;
}

}  // namespace
}  // namespace veltrix
