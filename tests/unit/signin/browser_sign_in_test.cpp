// Guards the sign-in in the user's browser over fakes of the browser, the
// waiting window, the loopback listener, the sheet and the network: the code
// is redeemed only with this sign-in's verifier and only after its state
// came back; URLs that other local processes open through the scheme gain
// nothing and leave the sign-in waiting; each way out of the waiting window
// ends the sign-in as the user chose; and nothing secret reaches the log.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/log.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "signin/token_client.h"
#include "signin_fakes.h"

namespace veltrix {
namespace {

using nlohmann::json;
using Status = BrowserLauncher::Status;

class BrowserSignInTest : public ::testing::Test {
 protected:
  void SetUp() override { browser->post = loop.poster(); }

  std::shared_ptr<AuthBroker> makeBroker() {
    AuthBroker::Options options;
    options.enabled = true;
    options.store = store;
    options.tokens = std::make_shared<TokenClient>(http, "https://idp.test/", loop.poster());
    options.sheet = sheet;
    options.browser = browser;
    options.waitWindow = waitWindow;
    options.loopback = loopback;
    options.registerScheme = [this](const std::string& scheme) { registered.push_back(scheme); };
    options.signInWindow = [this] { return signInWindowSetting; };
    options.redirectUri = [this] { return redirectSetting; };
    options.post = loop.poster();
    options.postAfter = loop.delayedPoster();
    return AuthBroker::create(std::move(options));
  }

  // Each request names a user nobody has signed in as yet, so that it never
  // renews the account an earlier sign-in stored.
  std::shared_ptr<test::BrokerReply> start() {
    auto reply = std::make_shared<test::BrokerReply>();
    broker->acquireToken("c", R"(["User.Read"])", "user" + std::to_string(++requests) + "@x.test", "",
                         test::recordInto(reply));
    return reply;
  }

  // Starts a sign-in and lets the browser report that it started; gives the
  // state the authorize address carries.
  std::string startInBrowser(std::shared_ptr<test::BrokerReply>& reply) {
    reply = start();
    EXPECT_TRUE(loop.pumpUntil([&] { return browser->opened.size() == 1; }));
    browser->answer(0, {Status::launched, {}});
    EXPECT_TRUE(loop.pumpUntil([&] { return waitWindow->shown.size() == 1; }));
    return AuthProtocol::queryValue(browser->opened[0].url, "state").value_or("");
  }

  // Answers the token request and waits for the page's answer.
  void answerToken(const std::shared_ptr<test::BrokerReply>& reply) {
    ASSERT_TRUE(loop.pumpUntil([&] { return !http.requests.empty(); }));
    http.answer(0, 200, test::tokenBody("me@x.test", "AT-1", "RT-1"));
    ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
  }

  bool loggedAnywhere(const std::string& fragment) { return log.contains(fragment); }
  std::size_t logCount() { return log.count(); }

  test::ScopedLogLines log;
  test::ScopedTempDir dir;
  test::ManualLoop loop;
  test::FakeHttpClient http;
  std::shared_ptr<test::FakeSheet> sheet = std::make_shared<test::FakeSheet>();
  std::shared_ptr<test::FakeBrowser> browser = std::make_shared<test::FakeBrowser>();
  std::shared_ptr<test::FakeWaitWindow> waitWindow = std::make_shared<test::FakeWaitWindow>();
  std::shared_ptr<test::FakeLoopback> loopback = std::make_shared<test::FakeLoopback>();
  std::shared_ptr<test::FakeSecretStore> keyring = std::make_shared<test::FakeSecretStore>();
  std::shared_ptr<AccountStore> store = std::make_shared<AccountStore>(dir.path() / "auth-accounts.json", keyring);
  std::vector<std::string> registered;
  int requests = 0;
  std::optional<std::string> signInWindowSetting;
  std::optional<std::string> redirectSetting;
  std::shared_ptr<AuthBroker> broker = makeBroker();
};

TEST_F(BrowserSignInTest, TheBrowsersReturnIsRedeemedWithThisSignInsVerifier) {
  std::shared_ptr<test::BrokerReply> reply;
  const std::string state = startInBrowser(reply);
  EXPECT_EQ(registered, std::vector<std::string>{"msalc"});
  EXPECT_TRUE(browser->opened[0].url.starts_with("https://idp.test/common/oauth2/v2.0/authorize?"));
  EXPECT_EQ(AuthProtocol::queryValue(browser->opened[0].url, "redirect_uri"), "msalc://auth");
  EXPECT_TRUE(sheet->shown.empty());
  EXPECT_TRUE(waitWindow->anyOpen());
  // What the browser was handed stays while it may still be reading it.
  EXPECT_EQ(*browser->kept, 1);

  EXPECT_TRUE(broker->acceptRedirect("msalc://auth?code=THE-CODE&state=" + state));
  EXPECT_FALSE(waitWindow->anyOpen());
  EXPECT_EQ(*browser->kept, 0);
  EXPECT_FALSE(broker->hasSession());
  ASSERT_TRUE(loop.pumpUntil([&] { return !http.requests.empty(); }));
  const auto form = test::formOf(http.requests[0].request.body);
  EXPECT_EQ(form.at("code"), "THE-CODE");
  EXPECT_EQ(form.at("redirect_uri"), "msalc://auth");
  EXPECT_EQ(AuthProtocol::codeChallenge(form.at("code_verifier")),
            AuthProtocol::queryValue(browser->opened[0].url, "code_challenge"));
  answerToken(reply);
  EXPECT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "me@x.test");
  EXPECT_EQ(keyring->items().size(), 1u);
  EXPECT_EQ(store->load().size(), 1u);

  // Once taken, the same URL again is nobody's.
  EXPECT_FALSE(broker->acceptRedirect("msalc://auth?code=THE-CODE&state=" + state));
  EXPECT_EQ(http.requests.size(), 1u);
}

TEST_F(BrowserSignInTest, TheWaitingWindowsChoices) {
  // Cancel (closing the window reports the same).
  std::shared_ptr<test::BrokerReply> cancelled;
  const std::string state = startInBrowser(cancelled);
  waitWindow->shown[0]->choices.cancel();
  ASSERT_TRUE(loop.pumpUntil([&] { return cancelled->done; }));
  EXPECT_EQ(cancelled->error, "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_FALSE(waitWindow->anyOpen());
  EXPECT_EQ(*browser->kept, 0);
  EXPECT_FALSE(broker->hasSession());
  // The browser may still come back: nobody waits for it.
  EXPECT_FALSE(broker->acceptRedirect("msalc://auth?code=late&state=" + state));
  EXPECT_TRUE(http.requests.empty());

  // "Sign in here instead": the embedded sheet takes this same sign-in.
  browser->opened.clear();
  waitWindow->shown.clear();
  std::shared_ptr<test::BrokerReply> here;
  const std::string hereState = startInBrowser(here);
  waitWindow->shown[0]->choices.signInHere();
  ASSERT_TRUE(loop.pumpUntil([&] { return sheet->shown.size() == 1; }));
  EXPECT_FALSE(waitWindow->anyOpen());
  EXPECT_EQ(sheet->shown[0]->url, browser->opened[0].url);
  EXPECT_EQ(sheet->shown[0]->redirectUri, "msalc://auth");
  EXPECT_TRUE(broker->hasSession());
  sheet->shown[0]->finish({"msalc://auth?code=C&state=" + hereState, std::nullopt});
  answerToken(here);
  EXPECT_EQ(here->error, std::nullopt);

  // After the switch the browser may still come back first: its answer is
  // taken and the embedded sheet closes.
  browser->opened.clear();
  waitWindow->shown.clear();
  sheet->shown.clear();
  http.requests.clear();
  std::shared_ptr<test::BrokerReply> late;
  const std::string lateState = startInBrowser(late);
  waitWindow->shown[0]->choices.signInHere();
  ASSERT_TRUE(loop.pumpUntil([&] { return sheet->shown.size() == 1; }));
  EXPECT_TRUE(broker->acceptRedirect("msalc://auth?code=FROM-BROWSER&state=" + lateState));
  EXPECT_TRUE(sheet->shown[0]->cancelled);
  answerToken(late);
  EXPECT_EQ(late->error, std::nullopt);

  // At termination the pending sign-in closes its window.
  waitWindow->shown.clear();
  browser->opened.clear();
  std::shared_ptr<test::BrokerReply> closing;
  startInBrowser(closing);
  broker->cancelSession();
  EXPECT_FALSE(waitWindow->anyOpen());
  ASSERT_TRUE(loop.pumpUntil([&] { return closing->done; }));
  EXPECT_EQ(closing->error, "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
}

TEST_F(BrowserSignInTest, WithoutABrowserTheEmbeddedSheetSignsIn) {
  static const struct {
    const char* name;
    Status status;
    const char* reason;
    const char* logged;
  } kCases[] = {
      {"no https handler", Status::noHandler, "The desktop names no browser for https.",
       "[auth] Signing in in the application's own window: The desktop names no browser for https."},
      {"the browser failed", Status::failed, "Failed to execute child process",
       "[auth] Signing in in the application's own window: Failed to execute child process"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    browser->opened.clear();
    sheet->shown.clear();
    http.requests.clear();
    auto reply = start();
    ASSERT_TRUE(loop.pumpUntil([&] { return browser->opened.size() == 1; }));
    browser->answer(0, {c.status, c.reason});
    ASSERT_TRUE(loop.pumpUntil([&] { return sheet->shown.size() == 1; }));
    EXPECT_TRUE(loggedAnywhere(c.logged));
    EXPECT_EQ(*browser->kept, 0);
    EXPECT_TRUE(waitWindow->shown.empty());
    const auto state = AuthProtocol::queryValue(sheet->shown[0]->url, "state");
    sheet->shown[0]->finish({"msalc://auth?code=C&state=" + state.value_or(""), std::nullopt});
    answerToken(reply);
    EXPECT_EQ(reply->error, std::nullopt);
  }

  // No sheet either: the request fails as a sheet that cannot be shown.
  browser->opened.clear();
  sheet->refuse = true;
  auto unshown = start();
  ASSERT_TRUE(loop.pumpUntil([&] { return browser->opened.size() == 1; }));
  browser->answer(0, {Status::noHandler, "none"});
  ASSERT_TRUE(loop.pumpUntil([&] { return unshown->done; }));
  EXPECT_EQ(unshown->error, "[acquireToken] MSAL authentication_failed: The sign-in sheet could not be shown.");
  EXPECT_FALSE(broker->hasSession());
}

TEST_F(BrowserSignInTest, TheManagedSettingKeepsTheEmbeddedSheet) {
  static const struct {
    std::optional<std::string> setting;
    bool inBrowser;
  } kCases[] = {
      {std::nullopt, true}, {"browser", true}, {"Embedded", false}, {"embedded", false}, {"sheet", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting.value_or("(none)"));
    signInWindowSetting = c.setting;
    browser->opened.clear();
    sheet->shown.clear();
    registered.clear();
    auto reply = start();
    ASSERT_TRUE(loop.pumpUntil([&] { return browser->opened.size() + sheet->shown.size() == 1; }));
    EXPECT_EQ(browser->opened.size(), c.inBrowser ? 1u : 0u);
    EXPECT_EQ(registered.size(), c.inBrowser ? 1u : 0u);
    if (!c.inBrowser) {
      // The embedded sheet catches its own return; the scheme brings none.
      const auto state = AuthProtocol::queryValue(sheet->shown[0]->url, "state").value_or("");
      EXPECT_FALSE(broker->acceptRedirect("msalc://auth?code=C&state=" + state));
    }
    broker->cancelSession();
    ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
  }
}

TEST_F(BrowserSignInTest, RedirectsThatCannotComeBackFromTheBrowserTakeTheEmbeddedSheet) {
  static const struct {
    const char* redirect;
    bool inBrowser;
  } kCases[] = {
      {"https://app.test/cb", false},
      {"http://localhost:8400/cb", false},
      {"http://127.0.0.2/cb", false},
      {"com.example.app:/oauth", true},
      {"http://localhost/cb", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.redirect);
    redirectSetting = c.redirect;
    browser->opened.clear();
    sheet->shown.clear();
    auto reply = start();
    ASSERT_TRUE(loop.pumpUntil([&] { return browser->opened.size() + sheet->shown.size() == 1; }));
    EXPECT_EQ(browser->opened.size(), c.inBrowser ? 1u : 0u);
    if (!c.inBrowser) {
      EXPECT_EQ(sheet->shown[0]->redirectUri, c.redirect);
      EXPECT_TRUE(loggedAnywhere("the redirect URI does not lead back from the browser"));
    }
    broker->cancelSession();
    ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
  }
  EXPECT_EQ(registered, std::vector<std::string>{"com.example.app"});
}

TEST_F(BrowserSignInTest, OneSignInWaitsAtATime) {
  std::shared_ptr<test::BrokerReply> first;
  const std::string state = startInBrowser(first);
  auto second = start();
  ASSERT_TRUE(loop.pumpUntil([&] { return second->done; }));
  EXPECT_EQ(second->error, "[acquireToken] MSAL interaction_in_progress: A sign-in is already in progress.");
  EXPECT_EQ(browser->opened.size(), 1u);
  EXPECT_FALSE(first->done);
  EXPECT_TRUE(waitWindow->anyOpen());
  EXPECT_TRUE(broker->acceptRedirect("msalc://auth?code=C&state=" + state));
  answerToken(first);
  EXPECT_EQ(first->error, std::nullopt);
}

// What another local process could open through the scheme while a sign-in
// waits: none of it is taken, none of it reaches the log, and the real
// answer still is.
TEST_F(BrowserSignInTest, ForgedReturnsAreDroppedAndTheSignInKeepsWaiting) {
  // Nothing pending: dropped, also a URL that carries a plausible state.
  EXPECT_FALSE(broker->acceptRedirect("msalc://auth?code=C&state=S"));

  std::shared_ptr<test::BrokerReply> reply;
  const std::string state = startInBrowser(reply);
  const std::string huge(1 << 20, 'A');
  const std::string forged[] = {
      "msalc://auth?code=FORGED-1&state=WRONG-STATE",
      "msalc://auth?code=FORGED-2",
      "msalc://auth?code=FORGED-3&state=",
      "msalc://auth?code=FORGED-4&state=" + state.substr(0, state.size() - 1),
      "msalc://auth?code=FORGED-5&state=" + state + "x",
      // The first of duplicate items counts.
      "msalc://auth?state=WRONG-STATE&code=FORGED-6&state=" + state,
      // Another scheme, or a path that is not the redirect URI's host.
      "msalother://auth?code=FORGED-7&state=" + state,
      // An error without this sign-in's state cannot end it.
      "msalc://auth?error=access_denied&state=WRONG-STATE",
      "msalc://auth?error=access_denied",
      // Huge parameters.
      "msalc://auth?code=" + huge + "&state=" + state,
      "msalc://auth?state=" + huge,
      "",
      "not a url at all",
  };
  for (const auto& url : forged) {
    SCOPED_TRACE(url.substr(0, 80));
    EXPECT_FALSE(broker->acceptRedirect(url));
  }
  // A flood.
  const std::size_t linesBefore = logCount();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(broker->acceptRedirect("msalc://auth?code=FLOOD-" + std::to_string(i) + "&state=guess" +
                                        std::to_string(i)));
  }
  // One line each (the log hands lines over on its own thread).
  EXPECT_TRUE(loop.pumpUntil([&] { return logCount() - linesBefore >= 1000; }));
  EXPECT_EQ(logCount() - linesBefore, 1000u);
  loop.runPending();
  EXPECT_TRUE(broker->hasSession());
  EXPECT_TRUE(waitWindow->anyOpen());
  EXPECT_FALSE(reply->done);
  EXPECT_TRUE(http.requests.empty());

  EXPECT_TRUE(broker->acceptRedirect("msalc://auth?code=REAL&state=" + state));
  ASSERT_TRUE(loop.pumpUntil([&] { return !http.requests.empty(); }));
  const auto form = test::formOf(http.requests[0].request.body);
  EXPECT_EQ(form.at("code"), "REAL");
  answerToken(reply);
  EXPECT_EQ(reply->error, std::nullopt);

  // No code, state, verifier or URL in any line.
  for (const std::string& secret : {std::string("FORGED"), std::string("FLOOD"), std::string("REAL"), state,
                                   form.at("code_verifier"), std::string("msalc://")}) {
    EXPECT_FALSE(loggedAnywhere(secret)) << secret;
  }
}

TEST_F(BrowserSignInTest, ReturnsWithThisSignInsStateEndItAsTheSheetsWould) {
  static const struct {
    const char* query;  // "%s" stands for the state sent
    const char* expected;
  } kCases[] = {
      {"code=&state=%s", "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      {"state=%s", "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      {"error=access_denied&state=%s", "[acquireToken] MSAL authentication_canceled: Sign-in failed."},
      {"error=server_error&error_description=Later&state=%s", "[acquireToken] MSAL server_error: Later"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    browser->opened.clear();
    waitWindow->shown.clear();
    std::shared_ptr<test::BrokerReply> reply;
    const std::string state = startInBrowser(reply);
    std::string query = c.query;
    query.replace(query.find("%s"), 2, state);
    EXPECT_TRUE(broker->acceptRedirect("msalc://auth?" + query));
    ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
    EXPECT_EQ(reply->error, c.expected);
    EXPECT_FALSE(waitWindow->anyOpen());
  }
  EXPECT_TRUE(http.requests.empty());
  EXPECT_TRUE(keyring->items().empty());
}

TEST_F(BrowserSignInTest, APortlessLoopbackRedirectIsServedOnAPortOfItsOwn) {
  redirectSetting = "http://127.0.0.1/cb";
  std::shared_ptr<test::BrokerReply> reply;
  const std::string state = startInBrowser(reply);
  ASSERT_EQ(loopback->listeners.size(), 1u);
  auto listener = loopback->listeners[0];
  EXPECT_EQ(listener->uri.host, "127.0.0.1");
  EXPECT_EQ(listener->uri.path, "/cb");
  EXPECT_EQ(AuthProtocol::queryValue(browser->opened[0].url, "redirect_uri"), "http://127.0.0.1:49152/cb");
  EXPECT_TRUE(registered.empty());

  // Another port or path is not this sign-in's return.
  EXPECT_FALSE(broker->acceptRedirect("http://127.0.0.1:49153/cb?code=C&state=" + state));
  EXPECT_FALSE(broker->acceptRedirect("http://127.0.0.1:49152/other?code=C&state=" + state));
  listener->onRedirect("http://127.0.0.1:49152/cb?code=LOOP&state=" + state);
  ASSERT_TRUE(loop.pumpUntil([&] { return !http.requests.empty(); }));
  const auto form = test::formOf(http.requests[0].request.body);
  EXPECT_EQ(form.at("code"), "LOOP");
  EXPECT_EQ(form.at("redirect_uri"), "http://127.0.0.1:49152/cb");
  // Listening goes on until the code has redeemed.
  EXPECT_TRUE(listener->open);
  answerToken(reply);
  EXPECT_EQ(reply->error, std::nullopt);
  EXPECT_FALSE(listener->open);

  // Without a port to listen on, the embedded sheet catches the portless
  // address itself.
  loopback->refuse = true;
  browser->opened.clear();
  auto embedded = start();
  ASSERT_TRUE(loop.pumpUntil([&] { return sheet->shown.size() == 1; }));
  EXPECT_TRUE(browser->opened.empty());
  EXPECT_EQ(sheet->shown[0]->redirectUri, "http://127.0.0.1/cb");
  EXPECT_TRUE(loggedAnywhere("the loopback redirect cannot be served"));
  broker->cancelSession();
  ASSERT_TRUE(loop.pumpUntil([&] { return embedded->done; }));
}

// Any local user can reach the loopback port. One who learnt the state and
// answers first, with an error, with no code or with a forged code, must
// not end the sign-in before the browser's own answer comes: every answer is
// held, and their codes are redeemed one at a time in the order they came
// until one redeems. Without one that redeems, the sign-in fails with the
// first answer's failure once the grace has passed.
TEST_F(BrowserSignInTest, OnTheLoopbackRoadNoAnswerEndsTheSignInBeforeTheBrowsersCode) {
  static const struct {
    const char* name;
    std::vector<const char*> returns;  // "%s" stands for the state sent
    std::vector<const char*> tried;    // the codes sent to the token endpoint, in order
    const char* expected;              // none: signed in with the code "REAL"
  } kCases[] = {
      {"a forged error, then the code", {"error=access_denied&state=%s", "code=REAL&state=%s"}, {"REAL"}, nullptr},
      {"no code, then the code", {"state=%s", "code=REAL&state=%s"}, {"REAL"}, nullptr},
      {"an error with a code, then the code",
       {"error=access_denied&code=FORGED&state=%s", "code=&state=%s", "code=REAL&state=%s"},
       {"REAL"},
       nullptr},
      {"a forged code, then the code", {"code=FORGED&state=%s", "code=REAL&state=%s"}, {"FORGED", "REAL"}, nullptr},
      {"forged codes around an error, then the code",
       {"code=F1&state=%s", "error=access_denied&state=%s", "code=F2&state=%s", "code=REAL&state=%s",
        "code=F3&state=%s"},
       {"F1", "F2", "REAL"},
       nullptr},
      {"the code, then a forged one", {"code=REAL&state=%s", "code=FORGED&state=%s"}, {"REAL"}, nullptr},
      {"an error alone",
       {"error=access_denied&state=%s"},
       {},
       "[acquireToken] MSAL authentication_canceled: Sign-in failed."},
      {"the first error counts",
       {"error=server_error&error_description=First&state=%s", "error=access_denied&state=%s"},
       {},
       "[acquireToken] MSAL server_error: First"},
      {"no code alone", {"code=&state=%s"}, {},
       "[acquireToken] MSAL state_mismatch: The sign-in answer does not belong to this request."},
      {"a forged code alone", {"code=FORGED&state=%s"}, {"FORGED"},
       "[acquireToken] MSAL invalid_grant: The code is not valid."},
      {"forged codes only", {"code=F1&state=%s", "code=F2&state=%s"}, {"F1", "F2"},
       "[acquireToken] MSAL invalid_grant: The code is not valid."},
  };
  redirectSetting = "http://127.0.0.1/cb";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    browser->opened.clear();
    waitWindow->shown.clear();
    loopback->listeners.clear();
    http.requests.clear();
    std::shared_ptr<test::BrokerReply> reply;
    const std::string state = startInBrowser(reply);
    ASSERT_EQ(loopback->listeners.size(), 1u);
    for (std::string query : c.returns) {
      query.replace(query.find("%s"), 2, state);
      loopback->listeners[0]->onRedirect("http://127.0.0.1:49152/cb?" + query);
    }
    loop.runPending();
    // The token endpoint, in turn: "REAL" redeems, every other code is
    // refused. One code is out at a time.
    std::vector<std::string> tried;
    while (tried.size() < http.requests.size()) {
      ASSERT_EQ(http.requests.size(), tried.size() + 1);
      const std::string code = test::formOf(http.requests.back().request.body).at("code");
      tried.push_back(code);
      if (code == "REAL") {
        http.answer(tried.size() - 1, 200, test::tokenBody("me@x.test", "AT-1", "RT-1"));
      } else {
        http.answer(tried.size() - 1, 400,
                    json{{"error", "invalid_grant"}, {"error_description", "The code is not valid."}}.dump());
      }
      loop.runPending();
    }
    EXPECT_EQ(tried, std::vector<std::string>(c.tried.begin(), c.tried.end()));
    if (c.expected == nullptr) {
      // Signed in as soon as the code redeemed, the grace not waited out.
      ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
      EXPECT_EQ(reply->error, std::nullopt);
      EXPECT_FALSE(waitWindow->anyOpen());
      EXPECT_FALSE(loopback->listeners[0]->open);
      loop.releaseDelayed();
      loop.runPending();
      continue;
    }
    // Waits out the grace, a few seconds, with the window up.
    EXPECT_FALSE(reply->done);
    EXPECT_TRUE(waitWindow->anyOpen());
    EXPECT_TRUE(loopback->listeners[0]->open);
    EXPECT_EQ(loop.delays(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
    loop.releaseDelayed();
    ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
    EXPECT_EQ(reply->error, c.expected);
    EXPECT_FALSE(waitWindow->anyOpen());
    EXPECT_FALSE(loopback->listeners[0]->open);
  }
}

// The grace passes while a code is out at the token endpoint: its answer
// still counts, and an answer that came meanwhile is tried after it.
TEST_F(BrowserSignInTest, OnTheLoopbackRoadACodeOutAtTheTokenEndpointStillCounts) {
  redirectSetting = "http://127.0.0.1/cb";
  std::shared_ptr<test::BrokerReply> reply;
  const std::string state = startInBrowser(reply);
  auto listener = loopback->listeners.at(0);
  listener->onRedirect("http://127.0.0.1:49152/cb?code=FORGED&state=" + state);
  loop.runPending();
  ASSERT_EQ(http.requests.size(), 1u);
  loop.releaseDelayed();
  loop.runPending();
  EXPECT_FALSE(reply->done);
  listener->onRedirect("http://127.0.0.1:49152/cb?code=REAL&state=" + state);
  loop.runPending();
  EXPECT_EQ(http.requests.size(), 1u);
  http.answer(0, 400, json{{"error", "invalid_grant"}}.dump());
  loop.runPending();
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(test::formOf(http.requests[1].request.body).at("code"), "REAL");
  http.answer(1, 200, test::tokenBody("me@x.test", "AT-1", "RT-1"));
  ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
  EXPECT_EQ(reply->error, std::nullopt);

  // Cancelling in the waiting window while a code is out ends the sign-in;
  // the code's late answer changes nothing.
  browser->opened.clear();
  waitWindow->shown.clear();
  loopback->listeners.clear();
  http.requests.clear();
  std::shared_ptr<test::BrokerReply> cancelled;
  const std::string secondState = startInBrowser(cancelled);
  loopback->listeners.at(0)->onRedirect("http://127.0.0.1:49152/cb?code=REAL&state=" + secondState);
  loop.runPending();
  ASSERT_EQ(http.requests.size(), 1u);
  waitWindow->shown.at(0)->choices.cancel();
  ASSERT_TRUE(loop.pumpUntil([&] { return cancelled->done; }));
  EXPECT_EQ(cancelled->error, "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_FALSE(loopback->listeners[0]->open);
  http.answer(0, 200, test::tokenBody("late@x.test", "AT-2", "RT-2"));
  loop.runPending();
  EXPECT_EQ(cancelled->error, "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_EQ(store->load().size(), 1u);
}

// A flood of answers with the state: a few wait their turn, the rest are
// dropped, and nothing of theirs is logged.
TEST_F(BrowserSignInTest, OnTheLoopbackRoadAFloodOfAnswersIsBounded) {
  redirectSetting = "http://127.0.0.1/cb";
  std::shared_ptr<test::BrokerReply> reply;
  const std::string state = startInBrowser(reply);
  auto listener = loopback->listeners.at(0);
  for (int i = 0; i < 100; ++i) {
    listener->onRedirect("http://127.0.0.1:49152/cb?code=FLOOD-" + std::to_string(i) + "&state=" + state);
  }
  loop.runPending();
  // One out at the token endpoint, the next 16 waiting, the rest dropped.
  ASSERT_EQ(http.requests.size(), 1u);
  for (std::size_t i = 0; i < http.requests.size(); ++i) {
    http.answer(i, 400, json{{"error", "invalid_grant"}}.dump());
    loop.runPending();
  }
  EXPECT_EQ(http.requests.size(), 1u + AuthBroker::kMaxHeldAnswers);
  EXPECT_FALSE(log.contains("FLOOD-"));
  EXPECT_FALSE(log.contains(state));
  loop.releaseDelayed();
  ASSERT_TRUE(loop.pumpUntil([&] { return reply->done; }));
  EXPECT_NE(reply->error, std::nullopt);
}

TEST(PortlessLoopback, OnlyLoopbackHttpWithoutAPort) {
  static const struct {
    const char* uri;
    const char* host;  // none: not served on a port of its own
    const char* path;
  } kCases[] = {
      {"http://localhost", "localhost", "/"},
      {"http://127.0.0.1/", "127.0.0.1", "/"},
      {"http://LOCALHOST/cb/x", "localhost", "/cb/x"},
      {"HTTP://127.0.0.1/cb", "127.0.0.1", "/cb"},
      {"http://localhost:8400/cb", nullptr, nullptr},
      {"https://localhost/cb", nullptr, nullptr},
      {"http://127.0.0.2/cb", nullptr, nullptr},
      {"http://[::1]/cb", nullptr, nullptr},
      {"http://localhost.evil.test/cb", nullptr, nullptr},
      {"http://user@localhost/cb", nullptr, nullptr},
      {"http://localhost/cb?x=1", nullptr, nullptr},
      {"http://localhost/cb#f", nullptr, nullptr},
      {"msalc://auth", nullptr, nullptr},
      {"not a uri", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    const auto parts = portlessLoopback(c.uri);
    ASSERT_EQ(parts.has_value(), c.host != nullptr);
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(loopbackRedirectUri(*parts, 5000), std::string("http://") + c.host + ":5000" + c.path);
  }
}

}  // namespace
}  // namespace veltrix
