// Guards the way back of a sign-in in the user's browser, on a real desktop
// under Xvfb: a stand-in browser, the session's https handler by its desktop
// entry, follows the fake identity provider's redirects and opens the
// redirect URI with `gio open`; the desktop starts the real program for the
// scheme that the sign-in registered, and that second instance hands the URL
// over the session bus to the running one (this process: the delegate with
// its bus service and the broker), whose pending sign-in takes it only when
// its state matches. What other local processes open on the scheme or call
// on the bus gains them nothing.

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appcore/desktop_entry.h"
#include "foundation/environment.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "gui/shell/app_process.h"
#include "integration/server_auth/fake_identity_provider.h"
#include "net/http_client.h"
#include "shell/app_delegate.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "signin/browser_launcher_gtk.h"
#include "signin/loopback_redirect.h"
#include "signin/secret_store.h"
#include "signin/sign_in_sheet_gtk.h"
#include "signin/sign_in_wait_window_gtk.h"
#include "signin/token_client.h"
#include "unit/signin/signin_fakes.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kClientId = "client-e2e";
constexpr const char* kScheme = "msalclient-e2e";
constexpr const char* kDropped = "[auth] A sign-in answer that belongs to no pending sign-in was dropped";
constexpr const char* kGaveWay = "Another instance is running";

// This process's desktop: XDG folders of its own, set in main() before GTK
// and GIO first read them.
fs::path gDesktop;

fs::path applications() { return gDesktop / "data/applications"; }
fs::path mimeapps() { return gDesktop / "config/mimeapps.list"; }
fs::path browserFolder() { return gDesktop / "browser"; }
fs::path logFile() { return Globals::getUserDataFolder() / Logger::kFileName; }

// Where the log stood when the running test began.
std::uintmax_t gLogMark = 0;

bool spinUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// Runs a command to its end while the main loop goes on (the running
// instance answers the bus from it); its exit status.
int runSpinning(const std::string& command) {
  std::atomic<bool> done = false;
  int status = -1;
  std::thread runner([&] {
    status = std::system(command.c_str());
    done = true;
  });
  spinUntil([&] { return done.load(); }, std::chrono::seconds(300));
  runner.join();
  return status;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

std::size_t countLog(const std::string& message) {
  std::ifstream in(logFile());
  in.seekg(static_cast<std::streamoff>(gLogMark));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(message) != std::string::npos ? 1 : 0;
  return count;
}

std::vector<json> visits() {
  std::vector<json> out;
  std::ifstream in(browserFolder() / "visits");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

void setBrowserMode(const std::string& mode) { test::writeFile(browserFolder() / "mode", mode); }

// The value of `name` in the query of `url`, as the provider wrote it.
std::string queryValue(const std::string& url, const std::string& name) {
  const auto start = url.find(name + "=", url.find('?'));
  if (start == std::string::npos) return {};
  const auto from = start + name.size() + 1;
  return url.substr(from, url.find('&', from) - from);
}

GtkWidget* findNamed(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    found = findNamed(GTK_WIDGET(it->data), name);
  }
  g_list_free(children);
  return found;
}

// The visible widget named `name` in any visible window, or null.
GtkWidget* visibleNamed(const char* name) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr && found == nullptr; it = it->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(it->data))) found = findNamed(GTK_WIDGET(it->data), name);
  }
  g_list_free(toplevels);
  return found;
}

std::size_t visibleWindows() {
  std::size_t count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) count += gtk_widget_get_visible(GTK_WIDGET(it->data));
  g_list_free(toplevels);
  return count;
}

class BrowserReturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    gLogMark = fs::file_size(logFile(), ec);
    if (ec) gLogMark = 0;
    fs::create_directories(browserFolder());
    fs::remove(browserFolder() / "visits");
    fs::remove(applications() / "chromium.desktop");
    fs::remove(applications() / "chromium-test.desktop");
    setBrowserMode("follow");
    test::writeFile(browserFolder() / "ca.pem", idp_.caPem());
    test::writeFile(dir_.path() / "idp-cert.pem", idp_.certificatePem());
    installStandInBrowser();

    net::HttpClient::Options httpOptions;
    httpOptions.extraCaFile = idp_.caFile();
    http_ = net::HttpClient::create(httpOptions);
    keyringService_ = "veltrix-test-return-" + std::to_string(getpid());
    store_ = std::make_shared<AccountStore>(dir_.path() / "auth-accounts.json",
                                            std::shared_ptr<SecretStore>(makeLibsecretStore(keyringService_)));
    broker_ = makeBroker();

    ShellParts parts;
    parts.acceptSignInRedirect = [broker = broker_](const std::string& url) { return broker->acceptRedirect(url); };
    parts.cancelSignIn = [broker = broker_] { broker->cancelSession(); };
    delegate_ = std::make_shared<AppDelegate>(std::move(parts), std::vector<std::string>{"new-veltrix"}, [] {});
    delegate_->didFinishLaunching();
  }

  void TearDown() override {
    delegate_->willTerminate();
    for (const auto& account : store_->load()) store_->remove(account.clientId, account.username);
  }

  // The stand-in browser as the desktop's handler of http and https.
  static void installStandInBrowser() {
    test::writeFile(applications() / "stand-in-browser.desktop",
                    "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n"
                    "Exec=" VELTRIX_PYTHON3 " " VELTRIX_TESTS_DIR "/gui/signin/stand_in_browser.py %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    test::writeFile(mimeapps(),
                    "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n"
                    "x-scheme-handler/http=stand-in-browser.desktop\n");
    ASSERT_EQ(std::system(("update-desktop-database -q " + shellQuoted(applications().string())).c_str()), 0);
  }

  std::shared_ptr<AuthBroker> makeBroker() {
    GtkSignInSheetOptions sheetOptions;
    sheetOptions.dataFolder = dir_.path() / "SignInWebData";
    sheetOptions.cacheFolder = dir_.path() / "SignInCache";
    sheetOptions.testCertificate = dir_.path() / "idp-cert.pem";
    sheetOptions.testCertificateHost = "127.0.0.1";
    const auto post = [](std::function<void()> work) { postToMain(std::move(work)); };
    AuthBroker::Options options;
    options.enabled = true;
    options.store = store_;
    options.tokens = std::make_shared<TokenClient>(*http_, idp_.authority(), post);
    options.sheet = makeGtkSignInSheet(std::move(sheetOptions));
    options.browser = makeGtkBrowserLauncher({});
    options.waitWindow = makeGtkSignInWaitWindow({});
    options.loopback = makeGioLoopbackRedirectListener({"New Veltrix"});
    options.signInWindow = [this] { return signInWindow_; };
    options.redirectUri = [this] { return redirectUri_; };
    // The program that the desktop starts for the scheme is the real one;
    // the rest is what the application registers for itself.
    options.registerScheme = [](const std::string& scheme) {
      UrlSchemeRegistration(UrlSchemeRegistration::forDesktop(processEnvironment(), VELTRIX_APP_EXECUTABLE,
                                                              fs::path(VELTRIX_RESOURCE_BUILD_DIR) /
                                                                  UrlSchemeRegistration::kDesktopId))
          .ensureScheme(scheme);
    };
    options.post = post;
    return AuthBroker::create(std::move(options));
  }

  std::shared_ptr<test::BrokerReply> start(const std::string& hint) {
    auto reply = std::make_shared<test::BrokerReply>();
    broker_->acquireToken(kClientId, R"(["User.Read"])", hint, "", test::recordInto(reply));
    return reply;
  }

  // Waits for the browser to have been asked to open the authorize page, and
  // answers that address.
  std::string waitForBrowser(std::size_t visit = 0) {
    EXPECT_TRUE(spinUntil([&] { return visits().size() > visit; })) << "the browser was not opened";
    const auto all = visits();
    return all.size() > visit ? all[visit]["url"].get<std::string>() : std::string();
  }

  // The user finishes in the browser what a held visit started.
  void finishInBrowser(const std::string& authorizeUrl) {
    setBrowserMode("follow");
    EXPECT_EQ(runSpinning(VELTRIX_PYTHON3 " " VELTRIX_TESTS_DIR "/gui/signin/stand_in_browser.py " +
                          shellQuoted(authorizeUrl)),
              0);
  }

  // Another local process opens `url` the way the browser does.
  int openWithDesktop(const std::string& url) { return runSpinning("gio open " + shellQuoted(url)); }

  // A second launch of the program has handed its URL over and ended.
  bool handedOver(std::size_t launches) {
    return spinUntil([&] { return countLog(kGaveWay) >= launches; });
  }

  test::FakeIdentityProvider idp_;
  test::ScopedTempDir dir_;
  std::unique_ptr<net::HttpClient> http_;
  std::string keyringService_;
  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<AuthBroker> broker_;
  std::shared_ptr<AppDelegate> delegate_;
  std::optional<std::string> signInWindow_;
  std::optional<std::string> redirectUri_;
};

TEST_F(BrowserReturnTest, TheBrowsersReturnThroughTheSchemeSignsIn) {
  auto reply = start("me@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "me@x.test");

  const auto all = visits();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0]["url"].get<std::string>().starts_with(idp_.authority() + "common/oauth2/v2.0/authorize?"));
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
  EXPECT_NE(test::readFile(mimeapps()).find(std::string("x-scheme-handler/") + kScheme + "=new-veltrix.desktop"),
            std::string::npos);

  // Neither the code nor the state reached the log, of either process.
  const std::string log = test::readFile(logFile());
  EXPECT_EQ(log.find(queryValue(returned, "code")), std::string::npos);
  EXPECT_EQ(log.find(queryValue(returned, "state")), std::string::npos);
  EXPECT_TRUE(spinUntil([] { return visibleWindows() == 0; }));
}

TEST_F(BrowserReturnTest, CancelInTheWaitingWindowEndsTheSignInAndALateReturnIsDropped) {
  setBrowserMode("hold");
  auto reply = start("me@x.test");
  const std::string authorize = waitForBrowser();
  ASSERT_TRUE(spinUntil([] { return visibleNamed("sign-in-cancel") != nullptr; }));
  gtk_button_clicked(GTK_BUTTON(visibleNamed("sign-in-cancel")));
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  EXPECT_EQ(reply->error.value_or(""), "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_TRUE(spinUntil([] { return visibleWindows() == 0; }));

  // The user goes on in the browser anyway.
  finishInBrowser(authorize);
  ASSERT_TRUE(handedOver(1));
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 1; }));
  EXPECT_EQ(idp_.stats()["token"], 0);
  EXPECT_TRUE(store_->load().empty());
}

TEST_F(BrowserReturnTest, SignInHereInsteadFinishesInTheEmbeddedSheet) {
  setBrowserMode("hold");
  auto reply = start("here@x.test");
  const std::string authorize = waitForBrowser();
  ASSERT_TRUE(spinUntil([] { return visibleNamed("sign-in-here") != nullptr; }));
  gtk_button_clicked(GTK_BUTTON(visibleNamed("sign-in-here")));
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "here@x.test");
  EXPECT_EQ(idp_.stats()["authorize"], 1);  // the sheet's; the held browser never loaded it
  EXPECT_EQ(idp_.stats()["token"], 1);

  // The browser's late return belongs to no sign-in any more.
  finishInBrowser(authorize);
  ASSERT_TRUE(handedOver(1));
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 1; }));
  EXPECT_EQ(idp_.stats()["token"], 1);
}

TEST_F(BrowserReturnTest, WithoutAnHttpsHandlerTheEmbeddedSheetSignsIn) {
  // No handler at all: the stand-in's default goes, and the system's browser
  // entries are hidden by entries of the same id, as a user would.
  fs::remove(applications() / "stand-in-browser.desktop");
  fs::remove(mimeapps());
  test::writeFile(applications() / "chromium.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec=false\nHidden=true\n");
  ASSERT_TRUE(spinUntil([] {
    g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("https");
    return handler == nullptr;
  })) << "the desktop still names an https handler";

  auto reply = start("nobrowser@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "nobrowser@x.test");
  EXPECT_TRUE(visits().empty());
  EXPECT_EQ(countLog("[auth] Signing in in the application's own window: "), 1u);
}

TEST_F(BrowserReturnTest, AReturnWithNoSignInPendingIsDropped) {
  ASSERT_TRUE(UrlSchemeRegistration(UrlSchemeRegistration::forDesktop(processEnvironment(), VELTRIX_APP_EXECUTABLE,
                                                                      fs::path(VELTRIX_RESOURCE_BUILD_DIR) /
                                                                          UrlSchemeRegistration::kDesktopId))
                  .ensureScheme(kScheme)
                  .handledHere);
  const std::string url = std::string(kScheme) + "://auth?code=stolen-code-0001&state=guessed-state-0001";
  EXPECT_EQ(openWithDesktop(url), 0);
  ASSERT_TRUE(handedOver(1));
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 1; }));
  const std::string log = test::readFile(logFile());
  EXPECT_EQ(log.find("stolen-code-0001"), std::string::npos);
  EXPECT_EQ(log.find("guessed-state-0001"), std::string::npos);
  EXPECT_EQ(idp_.stats()["token"], 0);
}

// A return that starts the application (no instance of the profile runs)
// answers no sign-in of it either.
TEST_F(BrowserReturnTest, AReturnThatStartsTheApplicationIsDropped) {
  const std::string profile = "return-" + std::to_string(getpid());
  test::AppHome home(dir_.path() / "home");
  test::AppProcess app(home, {"--profile=" + profile, "--no-crash-monitor",
                              std::string(kScheme) + "://auth?code=stolen-code-0002&state=guessed-state-0002"});
  const auto log = home.logFile(profile);
  ASSERT_TRUE(test::waitForLogLine(log, kDropped, std::chrono::seconds(60))) << test::readFile(log);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
  EXPECT_EQ(test::countLogLines(log, kDropped), 1u);
  EXPECT_EQ(test::readFile(log).find("stolen-code-0002"), std::string::npos);
  EXPECT_EQ(test::readFile(log).find("guessed-state-0002"), std::string::npos);
}

TEST_F(BrowserReturnTest, ASecondSignInWhileOneWaitsFailsAndTheFirstGoesOn) {
  setBrowserMode("hold");
  auto first = start("first@x.test");
  const std::string authorize = waitForBrowser();
  auto second = start("second@x.test");
  ASSERT_TRUE(spinUntil([&] { return second->done; }));
  EXPECT_EQ(second->error.value_or(""),
            "[acquireToken] MSAL interaction_in_progress: A sign-in is already in progress.");
  EXPECT_FALSE(first->done);
  EXPECT_EQ(visits().size(), 1u);

  finishInBrowser(authorize);
  ASSERT_TRUE(spinUntil([&] { return first->done; }));
  ASSERT_EQ(first->error, std::nullopt);
  EXPECT_EQ(json::parse(first->result)["account"]["username"], "first@x.test");
}

TEST_F(BrowserReturnTest, TheLoopbackRedirectIsServedForTheSignInsLength) {
  redirectUri_ = "http://127.0.0.1";
  auto reply = start("loop@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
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
  EXPECT_EQ(test::readFile(mimeapps()).find("new-veltrix"), std::string::npos);
  EXPECT_EQ(countLog(kGaveWay), 0u);
}

// What another local process can do while a sign-in waits, through the
// desktop and straight on the bus: answers with a wrong state, many
// answers, huge and repeated parameters. The sign-in keeps waiting, no code
// of theirs is redeemed, and the user's own answer still signs in.
TEST_F(BrowserReturnTest, HostileAnswersWhileASignInWaitsGainNothing) {
  setBrowserMode("hold");
  auto reply = start("victim@x.test");
  const std::string authorize = waitForBrowser();
  const std::string state = queryValue(authorize, "state");
  ASSERT_FALSE(state.empty());
  const std::string base = std::string(kScheme) + "://auth?";

  // Through the desktop, as the browser's own answer would come.
  EXPECT_EQ(openWithDesktop(base + "code=attacker-code&state=attacker-state"), 0);
  EXPECT_EQ(openWithDesktop(base + "code=attacker-code&state=" + state + "x"), 0);
  ASSERT_TRUE(handedOver(2));

  // Straight on the bus: a flood, then huge and repeated parameters.
  std::string urls;
  for (int i = 0; i < 1000; ++i) urls += base + "code=flood-" + std::to_string(i) + "&state=flood-" + std::to_string(i) + "\n";
  urls += base + "code=" + std::string(1 << 20, 'c') + "&state=wrong\n";
  urls += base + "state=" + std::string(1 << 20, 's') + "&code=c\n";
  std::string repeated = base;
  for (int i = 0; i < 10000; ++i) repeated += "state=wrong-" + std::to_string(i) + "&";
  urls += repeated + "state=" + state + "&code=c\n";
  urls += base + "state=wrong&state=" + state + "&code=c\n";
  test::writeFile(dir_.path() / "urls", urls);
  EXPECT_EQ(runSpinning(VELTRIX_PYTHON3 " " VELTRIX_TESTS_DIR "/gui/signin/open_urls.py com.veltrix.desktop " +
                        shellQuoted((dir_.path() / "urls").string())),
            0);
  EXPECT_TRUE(spinUntil([] { return countLog(kDropped) == 2 + 1000 + 4; })) << countLog(kDropped);
  EXPECT_FALSE(reply->done);
  EXPECT_EQ(idp_.stats()["token"], 0);

  finishInBrowser(authorize);
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "victim@x.test");
  EXPECT_EQ(idp_.stats()["token"], 1);
  EXPECT_EQ(test::readFile(logFile()).find("attacker-code"), std::string::npos);
}

// A process that learnt the state still cannot bring in a code of its own:
// the code is redeemed with this sign-in's PKCE verifier, and the provider
// refuses a code issued for another challenge.
TEST_F(BrowserReturnTest, AnotherSignInsCodeWithTheRightStateIsRefusedByTheProvider) {
  setBrowserMode("hold");
  auto reply = start("victim@x.test");
  const std::string authorize = waitForBrowser();
  const std::string state = queryValue(authorize, "state");

  // The attacker's own authorization, with a challenge of its own.
  std::string foreign = authorize;
  const auto challenge = queryValue(foreign, "code_challenge");
  foreign.replace(foreign.find(challenge), challenge.size(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string answer = commandOutput("curl -s -o /dev/null -D - --cacert " + shellQuoted(idp_.caFile()) + " " +
                                           shellQuoted(foreign));
  const std::string code = queryValue(answer.substr(0, answer.find('\r', answer.find("code="))), "code");
  ASSERT_FALSE(code.empty()) << answer;

  EXPECT_EQ(openWithDesktop(std::string(kScheme) + "://auth?code=" + code + "&state=" + state), 0);
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  EXPECT_TRUE(reply->error.value_or("").starts_with("[acquireToken] MSAL invalid_grant: ")) << reply->error.value_or("");
  EXPECT_TRUE(store_->load().empty());
  EXPECT_EQ(test::readFile(logFile()).find(code), std::string::npos);
}

// The same road with a real browser: Chromium as the session's https
// handler, trusting the provider's CA in its NSS database, follows the
// provider's redirect to the scheme and hands it to the desktop (xdg-open)
// without asking, as a user who ticked "Always allow" for the provider's
// origin has it. It runs as on a GNOME session, where xdg-open hands the URL
// to `gio open`: on a desktop that xdg-utils 1.1.3 does not recognise, its
// own handling takes a URL whose scheme holds a digit ("msal" and a client
// id always does) for a file name, and the return never comes.
TEST_F(BrowserReturnTest, ChromiumFollowsTheRedirectBackThroughTheScheme) {
  const fs::path chromium = dir_.path() / "chromium";
  const fs::path home = chromium / "home";
  const fs::path profile = chromium / "profile";
  const fs::path nssdb = home / ".pki/nssdb";
  fs::create_directories(nssdb);
  ASSERT_EQ(std::system(("certutil -d sql:" + shellQuoted(nssdb.string()) + " -N --empty-password").c_str()), 0);
  ASSERT_EQ(std::system(("certutil -d sql:" + shellQuoted(nssdb.string()) + " -A -n veltrix-test-idp -t C,, -i " +
                         shellQuoted(idp_.caFile()))
                            .c_str()),
            0);
  const std::string origin = idp_.authority().substr(0, idp_.authority().size() - 1);
  test::writeFile(profile / "Default/Preferences",
                  json{{"protocol_handler", {{"allowed_origin_protocol_pairs", {{origin, {{kScheme, true}}}}}}}}.dump());
  const fs::path pidFile = chromium / "pid";
  test::writeFile(chromium / "browser.sh",
                  "#!/bin/sh\necho $$ > " + shellQuoted(pidFile.string()) + "\nexport HOME=" + shellQuoted(home.string()) +
                      "\nexport XDG_CURRENT_DESKTOP=GNOME\nexec /usr/bin/chromium --no-sandbox --no-first-run --no-default-browser-check "
                      "--password-store=basic --disable-gpu --user-data-dir=" +
                      shellQuoted(profile.string()) + " \"$@\"\n");
  fs::permissions(chromium / "browser.sh", fs::perms::owner_all);
  test::writeFile(applications() / "chromium-test.desktop",
                  "[Desktop Entry]\nType=Application\nName=Chromium under test\nNoDisplay=true\nExec=" +
                      (chromium / "browser.sh").string() + " %U\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  test::writeFile(mimeapps(), "[Default Applications]\nx-scheme-handler/https=chromium-test.desktop\n");
  ASSERT_TRUE(spinUntil([] {
    g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("https");
    return handler != nullptr && g_strcmp0(g_app_info_get_id(handler), "chromium-test.desktop") == 0;
  }));

  auto reply = start("chromium@x.test");
  const bool done = spinUntil([&] { return reply->done; }, std::chrono::seconds(150));
  if (fs::exists(pidFile)) {
    const pid_t pid = std::stoi(test::readFile(pidFile));
    ::kill(pid, SIGTERM);
    spinUntil([pid] { return test::processGone(pid); }, std::chrono::seconds(20));
  }
  ASSERT_TRUE(done) << "the sign-in did not come back from Chromium";
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "chromium@x.test");
  EXPECT_TRUE(visits().empty());  // not the stand-in
  EXPECT_EQ(countLog(kGaveWay), 1u);
  EXPECT_EQ(idp_.stats()["token"], 1);
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::markMainThread();
  // The desktop of this process, before GTK or GIO read the environment.
  veltrix::test::ScopedTempDir desktop;
  veltrix::gDesktop = desktop.path();
  for (const char* folder : {"data", "config", "cache", "run", "browser"}) {
    std::filesystem::create_directories(desktop.path() / folder);
  }
  std::filesystem::permissions(desktop.path() / "run", std::filesystem::perms::owner_all);
  setenv("XDG_DATA_HOME", (desktop.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (desktop.path() / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (desktop.path() / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (desktop.path() / "run").c_str(), 1);
  setenv("STAND_IN_BROWSER_DIR", (desktop.path() / "browser").c_str(), 1);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
