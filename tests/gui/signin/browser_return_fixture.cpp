#include "browser_return_fixture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "appcore/desktop_entry.h"
#include "foundation/environment.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "gui/shell/app_process.h"
#include "gui/webview/gui_support.h"
#include "shell/single_instance.h"
#include "signin/browser_launcher_gtk.h"
#include "signin/loopback_redirect.h"
#include "signin/secret_store.h"
#include "signin/sign_in_sheet_gtk.h"
#include "signin/sign_in_wait_window_gtk.h"
#include "signin/token_client.h"
#include "support/test_identity.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kWait = std::chrono::seconds(60);
const std::string kStandInBrowser = VELTRIX_TESTS_DIR "/gui/signin/stand_in_browser.py";

// Set once by main(). While it is empty the path functions below give relative paths.
fs::path gDesktop;
// Where the log stood when the running test began.
std::uintmax_t gLogMark = 0;

// Searches depth first, the widget itself before its children, and returns null where nothing
// matches. The result is borrowed: freeing the list releases its cells, not the widgets. GTK gives
// a widget without a name of its own the name of its type.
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

// The stand-in browser as the desktop's handler of http and https.
void installStandInBrowser() {
  writeFile(applications() / "stand-in-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n"
            "Exec=" VELTRIX_PYTHON3 " " + kStandInBrowser + " %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  // The default is named by the entry's file name, so this text has to change together with the
  // file written above.
  writeFile(mimeapps(),
            "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n"
            "x-scheme-handler/http=stand-in-browser.desktop\n");
  ASSERT_EQ(run({"update-desktop-database", "-q", applications().string()}).status, 0);
}

}  // namespace

fs::path applications() { return gDesktop / "data/applications"; }
fs::path mimeapps() { return gDesktop / "config/mimeapps.list"; }
fs::path browserFolder() { return gDesktop / "browser"; }
// The identity of this process's desktop: the folders main() points the
// environment at, which the real second instance reads too.
std::shared_ptr<const ProcessIdentity> desktopIdentity() {
  // Built on the first call and kept, so gDesktop must be set before that. Later calls share the
  // same identity.
  static const auto identity = std::make_shared<const ProcessIdentity>(identityUnder(gDesktop));
  return identity;
}
fs::path logFile() { return desktopIdentity()->userDataFolder() / Logger::kFileName; }

// Counts matching lines, not occurrences: a line that holds the message twice adds one. Bytes
// before gLogMark belong to earlier tests, and a log that does not exist yet counts as 0.
std::size_t countLog(const std::string& message) {
  std::ifstream in(logFile());
  in.seekg(static_cast<std::streamoff>(gLogMark));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(message) != std::string::npos ? 1 : 0;
  return count;
}

// One JSON value per line, in the order of the file. With no file there are no visits, which is
// the state SetUp() leaves.
std::vector<json> visits() {
  std::vector<json> out;
  std::ifstream in(browserFolder() / "visits");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

void setBrowserMode(const std::string& mode) { writeFile(browserFolder() / "mode", mode); }

// Only the top-level window is checked for visibility; the widget found inside it may itself be
// hidden. The pointer is borrowed, and null means no match.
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

// The program runs on a second thread so that the caller can keep spinning while it waits. The
// thread writes to locals of this function by reference, so it is joined before they go, even when
// the wait has run out. The status is set before the flag, and stays -1 until the run has ended.
int runSpinning(const std::vector<std::string>& arguments) {
  std::atomic<bool> done = false;
  int status = -1;
  // Not captured: a program started from it (the second launch) keeps no
  // pipe of ours open.
  std::thread runner([&] {
    status = run(arguments, nullptr, {}, false).status;
    done = true;
  });
  spinUntil([&] { return done.load(); }, std::chrono::seconds(300));
  runner.join();
  return status;
}

// Without an id this waits until https has no handler at all; with one, until the handler's
// desktop file id equals it. The default is looked up anew on each round.
bool waitForHttpsHandler(const std::optional<std::string>& id) {
  return spinUntil(
      [&] {
        g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("https");
        if (!id) return handler == nullptr;
        return handler != nullptr && *id == g_app_info_get_id(handler);
      },
      kWait);
}

void BrowserReturnTest::SetUp() {
  std::error_code ec;
  // The tests of this process share one log, so its present size marks where this test's lines
  // begin. Where the size cannot be read, file_size returns a huge value, hence the reset to 0.
  gLogMark = fs::file_size(logFile(), ec);
  if (ec) gLogMark = 0;
  // waitForBrowser() counts visits from the start of this file, so a line left by an earlier test
  // would shift its index.
  fs::remove(browserFolder() / "visits");
  fs::remove(applications() / "chromium.desktop");
  fs::remove(applications() / "chromium-test.desktop");
  setBrowserMode("follow");
  writeFile(browserFolder() / "ca.pem", idp_.caPem());
  // makeBroker() gives this path to the sign-in sheet, so the file is written first.
  writeFile(dir_.path() / "idp-cert.pem", idp_.certificatePem());
  installStandInBrowser();

  net::HttpClient::Options httpOptions;
  httpOptions.extraCaFile = idp_.caFile();
  http_ = net::HttpClient::create(httpOptions);
  // The file lies in the test's folder but the secrets go to the secret service, under a name with
  // the process id that keeps parallel runs apart.
  store_ = std::make_shared<AccountStore>(
      dir_.path() / "auth-accounts.json",
      std::shared_ptr<SecretStore>(makeLibsecretStore("veltrix-test-return-" + std::to_string(getpid()))));
  broker_ = makeBroker();

  ShellParts parts;
  parts.identity = desktopIdentity();
  parts.instance = std::make_shared<SingleInstance>(desktopIdentity()->userTemp->get(), std::nullopt);
  // The delegate's callbacks hold the broker of this moment. Assigning another one to broker_
  // later does not change where redirects and cancellations go.
  parts.acceptSignInRedirect = [broker = broker_](const std::string& url) { return broker->acceptRedirect(url); };
  parts.cancelSignIn = [broker = broker_] { broker->cancelSession(); };
  delegate_ = std::make_shared<AppDelegate>(std::move(parts), std::vector<std::string>{"new-veltrix"}, [] {});
  delegate_->didFinishLaunching();
}

void BrowserReturnTest::TearDown() {
  if (delegate_) delegate_->willTerminate();
  // Deleting the test's folder would not clear the secret service, so the accounts are removed one
  // by one.
  for (const auto& account : store_->load()) store_->remove(account.clientId, account.username);
}

// Needs http_ and store_ in place, as it dereferences the one and shares the other.
std::shared_ptr<AuthBroker> BrowserReturnTest::makeBroker() {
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
  options.browser = makeGtkBrowserLauncher({.pageFolder = [] { return desktopIdentity()->userTemp->get(); }});
  options.waitWindow = makeGtkSignInWaitWindow({}, Localization());
  options.loopback = makeGioLoopbackRedirectListener({"New Veltrix"});
  // These callbacks read the fixture's members when they are called, so a test can change the
  // window or the redirect address after the broker is made. They must not run once the fixture is
  // gone.
  options.signInWindow = [this] { return signInWindow_; };
  options.redirectUri = [this] { return redirectUri_; };
  options.registerScheme = [this](const std::string& scheme) { registerScheme(scheme); };
  options.post = post;
  options.postAfter = [](std::chrono::milliseconds delay, std::function<void()> work) {
    postToMainAfter(delay, std::move(work));
  };
  // Ample for the browser's own return to follow a stranger's under load.
  options.returnGrace = std::chrono::seconds(30);
  return AuthBroker::create(std::move(options));
}

bool BrowserReturnTest::registerScheme(const std::string& scheme) {
  // The program that the desktop starts for the scheme is the real one; the
  // rest is what the application registers for itself.
  return UrlSchemeRegistration(UrlSchemeRegistration::forDesktop(
                                   desktopIdentity()->environment, VELTRIX_APP_EXECUTABLE,
                                   fs::path(VELTRIX_RESOURCE_BUILD_DIR) / UrlSchemeRegistration::kDesktopId))
      .ensureScheme(scheme)
      .handledHere;
}

// The caller and the recording callback share the reply, so it stays valid whichever of them lets
// go first.
std::shared_ptr<BrokerReply> BrowserReturnTest::start(const std::string& hint) {
  auto reply = std::make_shared<BrokerReply>();
  broker_->acquireToken(kClientId, R"(["User.Read"])", hint, "", recordInto(reply));
  return reply;
}

// The index counts from 0: visit 1 waits for a second line in the file. A timeout fails the test
// and returns an empty string, as does a visit whose target is not a string.
std::string BrowserReturnTest::waitForBrowser(std::size_t visit) {
  EXPECT_TRUE(spinUntil([&] { return visits().size() > visit; }, kWait)) << "the browser was not opened";
  const auto all = visits();
  return all.size() > visit && all[visit]["target"].is_string() ? all[visit]["target"].get<std::string>()
                                                                 : std::string();
}

void BrowserReturnTest::finishInBrowser(const std::string& authorizeUrl) {
  setBrowserMode("follow");
  EXPECT_EQ(runSpinning({VELTRIX_PYTHON3, kStandInBrowser, authorizeUrl}), 0);
}

int BrowserReturnTest::openWithDesktop(const std::string& url) { return runSpinning({"gio", "open", url}); }

// Changing user and group needs the privilege to do so, and the accounts named here must exist.
// The script finds the extra arguments from sys.argv[1] on.
int BrowserReturnTest::runAsStranger(const std::string& code, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                VELTRIX_PYTHON3, "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  return runSpinning(argv);
}

// The number is the total since the test began, not what came since the last call: after a second
// launch, pass 2.
bool BrowserReturnTest::handedOver(std::size_t launches) {
  return spinUntil([&] { return countLog(kGaveWay) >= launches; }, kWait);
}

}  // namespace veltrix::test

int main(int argc, char** argv) {
  veltrix::markMainThread();
  // The desktop of this process, before GTK or GIO read the environment.
  veltrix::test::ScopedTempDir desktop;
  veltrix::test::gDesktop = desktop.path();
  for (const char* folder : {"data", "config", "cache", "run", "browser"}) {
    std::filesystem::create_directories(desktop.path() / folder);
  }
  // The XDG rules want the runtime folder open to its owner alone.
  std::filesystem::permissions(desktop.path() / "run", std::filesystem::perms::owner_all);
  // Programs started by the tests inherit these variables too, and so work on the same desktop.
  setenv("XDG_DATA_HOME", (desktop.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (desktop.path() / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (desktop.path() / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (desktop.path() / "run").c_str(), 1);
  setenv("STAND_IN_BROWSER_DIR", (desktop.path() / "browser").c_str(), 1);
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
