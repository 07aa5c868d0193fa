// Guards the way back of a sign-in in the user's browser, on a real desktop
// under Xvfb: a stand-in browser, the session's https handler by its desktop
// entry, follows the fake identity provider's redirects and opens the
// redirect URI with `gio open`; the desktop starts the real program for the
// scheme that the sign-in registered, and that second instance hands the URL
// over the session bus to the running one (this process: the delegate with
// its bus service and the broker), whose pending sign-in takes it only when
// its state matches. What other local processes open on the scheme or call
// on the bus gains them nothing.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appcore/desktop_entry.h"
#include "browser_return_fixture.h"
#include "gui/shell/app_process.h"
#include "gui/webview/gui_support.h"
#include "signin/auth_protocol.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kWait = std::chrono::seconds(60);

TEST_F(BrowserReturnTest, TheBrowsersReturnThroughTheSchemeSignsIn) {
  auto reply = start("me@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "me@x.test");

  const auto all = visits();
  ASSERT_EQ(all.size(), 1u);
  const std::string authorize = all[0]["target"];
  EXPECT_TRUE(authorize.starts_with(idp_.authority() + "common/oauth2/v2.0/authorize?")) << authorize;
  const std::string returned = all[0]["handedOff"].get<std::string>();
  EXPECT_TRUE(returned.starts_with(std::string(kScheme) + "://auth?code=")) << returned;
  EXPECT_EQ(all[0]["gioStatus"], 0);
  EXPECT_EQ(countLog(kGaveWay), 1u);
  EXPECT_EQ(idp_.stats()["token"], 1);

  // Stored as after any interactive sign-in.
  const auto accounts = store_->load();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].username, "me@x.test");
  EXPECT_FALSE(accounts[0].refreshToken.empty());

  // The desktop starts the program that runs for the scheme.
  EXPECT_EQ(desktopEntryExecutable(applications() / UrlSchemeRegistration::kDesktopId),
            fs::path(VELTRIX_APP_EXECUTABLE));
  EXPECT_NE(readFile(mimeapps()).find(std::string("x-scheme-handler/") + kScheme + "=new-veltrix.desktop"),
            std::string::npos);

  // The browser's command line, which every user can read, named a page of
  // the user's own in the private temporary folder, not the address; the
  // page has gone with the sign-in.
  const std::string state = AuthProtocol::queryValue(authorize, "state").value_or("");
  ASSERT_FALSE(state.empty());
  for (const auto& argument : all[0]["argv"]) {
    EXPECT_EQ(argument.get<std::string>().find(state), std::string::npos) << argument;
    EXPECT_EQ(argument.get<std::string>().find("authorize"), std::string::npos) << argument;
  }
  const auto& page = all[0]["file"];
  ASSERT_TRUE(page.is_object()) << all[0];
  EXPECT_EQ(fs::path(page["path"].get<std::string>()).parent_path(), desktopIdentity()->userTemp->get());
  EXPECT_EQ(page["mode"], 0600);
  EXPECT_EQ(page["uid"], getuid());
  EXPECT_FALSE(fs::exists(page["path"].get<std::string>()));

  // Neither the code nor the state reached the log, of either process.
  const std::string log = readFile(logFile());
  EXPECT_EQ(log.find(*AuthProtocol::queryValue(returned, "code")), std::string::npos);
  EXPECT_EQ(log.find(*AuthProtocol::queryValue(returned, "state")), std::string::npos);
  EXPECT_TRUE(spinUntil([] { return visibleWindows() == 0; }, kWait));
}

TEST_F(BrowserReturnTest, CancelInTheWaitingWindowEndsTheSignInAndALateReturnIsDropped) {
  setBrowserMode("hold");
  auto reply = start("me@x.test");
  const std::string authorize = waitForBrowser();
  ASSERT_TRUE(spinUntil([] { return visibleNamed("sign-in-cancel") != nullptr; }, kWait));
  gtk_button_clicked(GTK_BUTTON(visibleNamed("sign-in-cancel")));
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
  EXPECT_EQ(reply->error.value_or(""), "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_TRUE(spinUntil([] { return visibleWindows() == 0; }, kWait));

  // The user goes on in the browser anyway.
  finishInBrowser(authorize);
  ASSERT_TRUE(handedOver(1));
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 1; }, kWait));
  EXPECT_EQ(idp_.stats()["token"], 0);
  EXPECT_TRUE(store_->load().empty());
}

TEST_F(BrowserReturnTest, SignInHereInsteadFinishesInTheEmbeddedSheet) {
  setBrowserMode("hold");
  auto reply = start("here@x.test");
  const std::string authorize = waitForBrowser();
  ASSERT_TRUE(spinUntil([] { return visibleNamed("sign-in-here") != nullptr; }, kWait));
  gtk_button_clicked(GTK_BUTTON(visibleNamed("sign-in-here")));
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "here@x.test");
  EXPECT_EQ(idp_.stats()["authorize"], 1);  // the sheet's; the held browser never loaded it
  EXPECT_EQ(idp_.stats()["token"], 1);

  // The browser's late return belongs to no sign-in any more.
  finishInBrowser(authorize);
  ASSERT_TRUE(handedOver(1));
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 1; }, kWait));
  EXPECT_EQ(idp_.stats()["token"], 1);
}

TEST_F(BrowserReturnTest, WithoutAnHttpsHandlerTheEmbeddedSheetSignsIn) {
  // No handler at all: the stand-in's default goes, and the system's browser
  // entries are hidden by entries of the same id, as a user would.
  fs::remove(applications() / "stand-in-browser.desktop");
  fs::remove(mimeapps());
  writeFile(applications() / "chromium.desktop",
            "[Desktop Entry]\nType=Application\nName=x\nExec=false\nHidden=true\n");
  ASSERT_TRUE(waitForHttpsHandler(std::nullopt)) << "the desktop still names an https handler";

  auto reply = start("nobrowser@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "nobrowser@x.test");
  EXPECT_TRUE(visits().empty());
  EXPECT_EQ(countLog("[auth] Signing in in the application's own window: "), 1u);
}

TEST_F(BrowserReturnTest, AReturnWithNoSignInPendingIsDropped) {
  ASSERT_TRUE(registerScheme(kScheme));
  const std::string url = std::string(kScheme) + "://auth?code=stolen-code-0001&state=guessed-state-0001";
  EXPECT_EQ(openWithDesktop(url), 0);
  ASSERT_TRUE(handedOver(1));
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 1; }, kWait));
  const std::string log = readFile(logFile());
  EXPECT_EQ(log.find("stolen-code-0001"), std::string::npos);
  EXPECT_EQ(log.find("guessed-state-0001"), std::string::npos);
  EXPECT_EQ(idp_.stats()["token"], 0);
}

// A return that starts the application (no instance of the profile runs)
// answers no sign-in of it either.
TEST_F(BrowserReturnTest, AReturnThatStartsTheApplicationIsDropped) {
  const std::string profile = "return-" + std::to_string(getpid());
  AppHome home(dir_.path() / "home");
  AppProcess app(home, {"--profile=" + profile, "--no-crash-monitor",
                              std::string(kScheme) + "://auth?code=stolen-code-0002&state=guessed-state-0002"});
  const auto log = home.logFile(profile);
  ASSERT_TRUE(waitForLogLine(log, kDropped, std::chrono::seconds(60))) << readFile(log);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
  EXPECT_EQ(countLogLines(log, kDropped), 1u);
  EXPECT_EQ(readFile(log).find("stolen-code-0002"), std::string::npos);
  EXPECT_EQ(readFile(log).find("guessed-state-0002"), std::string::npos);
}

// The desktop starts the program for the scheme without a profile, also for
// a sign-in of an instance that runs with one: the answer reaches the
// instances of every profile (only a pending sign-in whose state it carries
// takes it), and the launch ends instead of starting an instance of its own.
TEST_F(BrowserReturnTest, AnAnswerReachesTheInstancesOfEveryProfile) {
  delegate_->willTerminate();  // no instance without a profile runs
  delegate_.reset();
  const std::string profile = "answer-" + std::to_string(getpid());
  AppHome home(dir_.path() / "home");
  AppProcess app(home, {"--profile=" + profile, "--no-crash-monitor"});
  const auto log = home.logFile(profile);
  ASSERT_TRUE(waitForLogLine(log, "Starting local server on port", std::chrono::seconds(60))) << readFile(log);
  ASSERT_TRUE(registerScheme(kScheme));

  EXPECT_EQ(openWithDesktop(std::string(kScheme) + "://auth?code=c&state=s"), 0);
  ASSERT_TRUE(handedOver(1));
  EXPECT_TRUE(waitForLogLine(log, kDropped, std::chrono::seconds(60))) << readFile(log);
  EXPECT_EQ(countLog("Starting local server"), 0u);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

TEST_F(BrowserReturnTest, ASecondSignInWhileOneWaitsFailsAndTheFirstGoesOn) {
  setBrowserMode("hold");
  auto first = start("first@x.test");
  const std::string authorize = waitForBrowser();
  auto second = start("second@x.test");
  ASSERT_TRUE(spinUntil([&] { return second->done; }, kWait));
  EXPECT_EQ(second->error.value_or(""),
            "[acquireToken] MSAL interaction_in_progress: A sign-in is already in progress.");
  EXPECT_FALSE(first->done);
  EXPECT_EQ(visits().size(), 1u);

  finishInBrowser(authorize);
  ASSERT_TRUE(spinUntil([&] { return first->done; }, kWait));
  ASSERT_EQ(first->error, std::nullopt);
  EXPECT_EQ(json::parse(first->result)["account"]["username"], "first@x.test");
}

TEST_F(BrowserReturnTest, TheLoopbackRedirectIsServedForTheSignInsLength) {
  redirectUri_ = "http://127.0.0.1";
  auto reply = start("loop@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait)) << json(visits()).dump();
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "loop@x.test");

  const auto all = visits();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["handedOff"], nullptr);  // nothing went through the desktop
  ASSERT_EQ(all[0]["steps"].size(), 2u);
  const std::string back = all[0]["steps"][1]["url"];
  EXPECT_TRUE(back.starts_with("http://127.0.0.1:")) << back;
  EXPECT_EQ(all[0]["steps"][1]["status"], 200);
  EXPECT_NE(all[0]["page"].get<std::string>().find("close"), std::string::npos) << all[0]["page"];
  // No scheme of the web was taken from the browser.
  EXPECT_EQ(readFile(mimeapps()).find("new-veltrix"), std::string::npos);
  EXPECT_EQ(countLog(kGaveWay), 0u);
}

// Another user of the machine learnt the port of a loopback sign-in (from
// /proc/net/tcp) and, somehow, its state, and answers first: with an error,
// or with a forged code (which the provider refuses). The browser's own
// answer, which follows, still signs in.
TEST_F(BrowserReturnTest, AStrangersAnswerOnTheLoopbackPortGivesWayToTheBrowsersCode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stranger as another user (setpriv)";
  const struct {
    const char* name;
    const char* query;     // the state follows
    const char* logged;    // once the stranger's answer was held or tried
    int tokenRequests;     // in all, the browser's included
  } kCases[] = {
      {"an error", "?error=access_denied&state=", "[auth] A sign-in answer without a code waits", 1},
      {"a forged code", "?code=FORGED&state=", "[auth] The code of a sign-in answer was refused (invalid_grant)", 2},
  };
  redirectUri_ = "http://127.0.0.1";
  int user = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int tokensBefore = idp_.stats().value("token", 0);
    const std::size_t loggedBefore = countLog(c.logged);
    setBrowserMode("hold");
    const std::string victim = "loopvictim" + std::to_string(++user) + "@x.test";
    const std::size_t visit = visits().size();
    auto reply = start(victim);
    const std::string authorize = waitForBrowser(visit);
    const std::string state = AuthProtocol::queryValue(authorize, "state").value_or("");
    const std::string redirect = AuthProtocol::queryValue(authorize, "redirect_uri").value_or("");
    ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
    EXPECT_EQ(runAsStranger("import sys, urllib.request\n"
                            "sys.exit(0 if urllib.request.urlopen(sys.argv[1], timeout=20).status == 200 else 1)",
                            {redirect + c.query + state}),
              0);
    ASSERT_TRUE(spinUntil([&] { return countLog(c.logged) == loggedBefore + 1; }, kWait));
    EXPECT_FALSE(reply->done);

    finishInBrowser(authorize);
    ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
    ASSERT_EQ(reply->error, std::nullopt);
    EXPECT_EQ(json::parse(reply->result)["account"]["username"], victim);
    EXPECT_EQ(idp_.stats().value("token", 0) - tokensBefore, c.tokenRequests);
  }
}

// While a sign-in waits, another user can read neither the browser's page
// (the state is in it) nor the address on the browser's command line.
TEST_F(BrowserReturnTest, AnotherUserCannotReadTheBrowsersPage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stranger as another user (setpriv)";
  setBrowserMode("hold");
  auto reply = start("private@x.test");
  const std::string authorize = waitForBrowser();
  const auto visit = visits().at(0);
  const std::string page = visit["file"]["path"];
  ASSERT_TRUE(fs::exists(page));
  EXPECT_EQ(runAsStranger("import sys\n"
                          "try:\n"
                          "  open(sys.argv[1]).read()\n"
                          "except PermissionError:\n"
                          "  sys.exit(3)\n",
                          {page}),
            3);
  for (const auto& argument : visit["argv"]) {
    EXPECT_EQ(argument.get<std::string>().find(AuthProtocol::queryValue(authorize, "state").value_or("-")),
              std::string::npos);
  }
  broker_->cancelSession();
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
  EXPECT_FALSE(fs::exists(page));
}

// What another local process can do while a sign-in waits, through the
// desktop and straight on the bus: answers with a wrong state, many
// answers, huge and repeated parameters. The sign-in keeps waiting, no code
// of theirs is redeemed, and the user's own answer still signs in.
TEST_F(BrowserReturnTest, HostileAnswersWhileASignInWaitsGainNothing) {
  setBrowserMode("hold");
  auto reply = start("victim@x.test");
  const std::string authorize = waitForBrowser();
  const std::string state = AuthProtocol::queryValue(authorize, "state").value_or("");
  ASSERT_FALSE(state.empty());
  const std::string base = std::string(kScheme) + "://auth?";

  // Through the desktop, as the browser's own answer would come.
  EXPECT_EQ(openWithDesktop(base + "code=attacker-code&state=attacker-state"), 0);
  EXPECT_EQ(openWithDesktop(base + "code=attacker-code&state=" + state + "x"), 0);
  ASSERT_TRUE(handedOver(2));

  // Straight on the bus: a flood, then huge and repeated parameters.
  std::string urls;
  for (int i = 0; i < 1000; ++i) {
    urls += base + "code=flood-" + std::to_string(i) + "&state=flood-" + std::to_string(i) + "\n";
  }
  urls += base + "code=" + std::string(1 << 20, 'c') + "&state=wrong\n";
  urls += base + "state=" + std::string(1 << 20, 's') + "&code=c\n";
  std::string repeated = base;
  for (int i = 0; i < 10000; ++i) repeated += "state=wrong-" + std::to_string(i) + "&";
  urls += repeated + "state=" + state + "&code=c\n";
  urls += base + "state=wrong&state=" + state + "&code=c\n";
  writeFile(dir_.path() / "urls", urls);
  EXPECT_EQ(runSpinning({VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/gui/signin/open_urls.py", "com.veltrix.desktop",
                         (dir_.path() / "urls").string()}),
            0);
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 2 + 1000 + 4; }, kWait)) << countLog(kDropped);
  EXPECT_FALSE(reply->done);
  EXPECT_EQ(idp_.stats()["token"], 0);

  finishInBrowser(authorize);
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "victim@x.test");
  EXPECT_EQ(idp_.stats()["token"], 1);
  EXPECT_EQ(readFile(logFile()).find("attacker-code"), std::string::npos);
}

// A process that learnt the state still cannot bring in a code of its own:
// the code is redeemed with this sign-in's PKCE verifier, and the provider
// refuses a code issued for another challenge.
TEST_F(BrowserReturnTest, AnotherSignInsCodeWithTheRightStateIsRefusedByTheProvider) {
  setBrowserMode("hold");
  auto reply = start("victim@x.test");
  const std::string authorize = waitForBrowser();
  const std::string state = AuthProtocol::queryValue(authorize, "state").value_or("");

  // The attacker's own authorization, with a challenge of its own.
  std::string foreign = authorize;
  const std::string challenge = AuthProtocol::queryValue(foreign, "code_challenge").value_or("");
  foreign.replace(foreign.find(challenge), challenge.size(), AuthProtocol::codeChallenge("the attacker's verifier"));
  const auto answer = run({"curl", "-s", "-o", "/dev/null", "-D", "-", "--cacert", idp_.caFile(), foreign});
  const auto location = answer.output.find("ocation: ");
  ASSERT_NE(location, std::string::npos) << answer.output;
  const std::string returned = answer.output.substr(location + 9, answer.output.find('\r', location) - location - 9);
  const std::string code = AuthProtocol::queryValue(returned, "code").value_or("");
  ASSERT_FALSE(code.empty()) << answer.output;

  EXPECT_EQ(openWithDesktop(std::string(kScheme) + "://auth?code=" + code + "&state=" + state), 0);
  ASSERT_TRUE(spinUntil([&] { return reply->done; }, kWait));
  EXPECT_TRUE(reply->error.value_or("").starts_with("[acquireToken] MSAL invalid_grant: ")) << reply->error.value_or("");
  EXPECT_TRUE(store_->load().empty());
  EXPECT_EQ(readFile(logFile()).find(code), std::string::npos);
}

}  // namespace
}  // namespace veltrix::test
