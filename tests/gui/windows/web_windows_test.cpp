// Popups, page recovery and the preview window over the fixture web
// application, each around a real main web view in a window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "gui/windows/gui_wait.h"
#include "support/test_support.h"
#include "pagecmd/app_bridge.h"
#include "pagecmd/cookie_jar_gtk.h"
#include "windows/main_page_bridge_gtk.h"
#include "pagecmd/page_app.h"
#include "pagecmd/page_script_host.h"
#include "documents/save_grants.h"
#include "foundation/main_thread.h"
#include "pagecmd/stand_in_services.h"
#include "appcore/user_settings.h"
#include "unit/foundation/fake_desktop_apps.h"
#include "unit/pagecmd/fakes.h"
#include "unit/windows/fake_clock.h"
#include "unit/windows/log_capture.h"
#include "webview/main_web_view.h"
#include "webview/web_context.h"
#include "webview/window_web_policy.h"
#include "foundation/localization.h"
#include "foundation/web_policy.h"
#include "windows/main_page_recovery.h"
#include "windows/popup_rules.h"
#include "windows/preview_window.h"
#include "windows/web_popup.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::evalJs;
using test::spinUntil;

// A main web view in a window over a web context of its own, whose network
// reaches only the loopback interface.
class PageTest : public ::testing::Test {
 protected:
  // Builds from the inside out: the web context and the policy come first because the main view's
  // constructor takes both, then the window that holds the view's widget. Derived fixtures call
  // this before their own set-up, since they use `host_`, `window_` and `webkitContext_`.
  void SetUp() override {
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    webkitContext_ = webkit_web_context_new_with_website_data_manager(data);
    // Hosts in this null-terminated list are reached directly; requests for others go to a proxy
    // address on the loopback interface, so a public sign-in address used by a test does not leave
    // the machine.
    const char* ignore[] = {"localhost", "127.0.0.1", nullptr};
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", ignore);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    context_ = std::make_unique<WebContext>(webkitContext_, VELTRIX_WEBEXT_DIR, std::nullopt);
    // Addresses that the policy sends out of the application end up in `opened_` instead of a
    // browser. The application's origin is that of the fixture server, port included.
    policy_ = std::make_unique<WindowWebPolicy>([this](const std::string& url) { opened_.push_back(url); },
                                                WebPolicy::appOrigin(server_.url("/")));
    MainWebViewOptions options;
    options.appVersion = "9.8.7";
    host_ = std::make_shared<MainWebView>(webkitContext_, *policy_, options);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    gtk_container_add(GTK_CONTAINER(window_), host_->widget());
    gtk_widget_show_all(window_);
    // WebKit reports WEBKIT_LOAD_FINISHED for failed loads as well, so the count alone does not
    // prove that a page is there; callers combine it with ready(). The handler writes through a
    // raw pointer to the member.
    g_signal_connect(host_->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(d);
                     }),
                     &finishedLoads_);
  }

  // Lets go of the view before its window and of both before the web context they run on. Derived
  // fixtures first drop what they built on top and then call this.
  void TearDown() override {
    host_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    context_.reset();
    g_clear_object(&webkitContext_);
  }

  // The check for `window.fixture` tells the fixture's page from an empty document, which also
  // reports `complete`. A script that yields no value compares unequal to true and so counts as
  // not ready.
  bool ready(WebKitWebView* view) {
    return evalJs(view, "document.readyState === 'complete' && !!window.fixture") == json(true);
  }
  // Returns false when the wait times out, so callers assert on it. `finishedLoads_ > 0` is
  // meaningful for the first load only; a test that expects another load compares with a count
  // saved beforehand.
  bool loadApp() {
    host_->load(server_.url("/index.html"));
    return spinUntil([&] { return host_->showsApp() && finishedLoads_ > 0 && ready(host_->webView()); });
  }
  // Scripts run for their effect end in `true`, so that their value is a plain one and not a
  // window or a promise.
  std::optional<json> page(const std::string& script) { return evalJs(host_->webView(), script); }

  test::FixtureServer server_;
  test::LogCapture log_;
  WebKitWebContext* webkitContext_ = nullptr;
  std::unique_ptr<WebContext> context_;
  std::unique_ptr<WindowWebPolicy> policy_;
  std::shared_ptr<MainWebView> host_;
  GtkWidget* window_ = nullptr;
  std::vector<std::string> opened_;
  int finishedLoads_ = 0;
};

// --- Popups.

class PopupTest : public PageTest {
 protected:
  // The fake clock lets the tests reach the popups' time limits without waiting, and the fixed
  // language "en" lets them compare window titles with literal text.
  void SetUp() override {
    PageTest::SetUp();
    popups_ = PopupWindows::create(clock_, Localization([] { return std::optional<std::string>("en"); }));
    host_->setPopupFactory(makePopupFactory(popups_));
  }
  void TearDown() override {
    // Released while the main view and the web context still exist, because the base class takes
    // those down.
    popups_.reset();
    PageTest::TearDown();
  }
  // Null for no popup and also for two or more, so comparing it with a known popup checks at the
  // same time that no other one opened. The pointer is good only while the popup stays in the
  // list.
  WebPopup* only() { return popups_->popups().size() == 1 ? popups_->popups()[0].get() : nullptr; }
  bool visible(WebPopup* popup) { return popup != nullptr && gtk_widget_get_visible(GTK_WIDGET(popup->window())); }

  std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
  std::shared_ptr<PopupWindows> popups_;
};

TEST_F(PopupTest, HiddenPopupShowsItselfOnItsFirstNavigation) {
  ASSERT_TRUE(loadApp());
  // The page keeps the handle in `window.__w`, through which later scripts navigate or close the
  // popup.
  page("window.__w = window.open(''); true");
  ASSERT_TRUE(spinUntil([&] { return only() != nullptr; }));
  WebPopup* popup = only();
  EXPECT_TRUE(popup->startedHidden());
  EXPECT_FALSE(visible(popup));
  page("window.__w.location.href = 'about:blank'; true");
  // A condition that is never true just runs the main loop for the given time. Something that must
  // not happen needs such a wait, otherwise the check below would pass before the navigation was
  // handled.
  spinUntil([] { return false; }, 300ms);
  EXPECT_FALSE(visible(popup)) << "about:blank keeps it hidden";

  page("window.__w.location.href = '" + server_.url("/frame.html") + "'; true");
  ASSERT_TRUE(spinUntil([&] { return visible(popup); }));
  ASSERT_TRUE(spinUntil([&] { return evalJs(popup->webView(), "location.pathname") == json("/frame.html"); }));
  EXPECT_TRUE(popup->hasShown());
  EXPECT_STREQ(gtk_window_get_title(popup->window()), "New Veltrix");
  EXPECT_EQ(gtk_window_get_transient_for(popup->window()), GTK_WINDOW(window_));
  // The limit for hidden popups passes after this one was revealed, so it must no longer apply.
  clock_->advance(PopupLifecycle::kStaleHiddenAfter);
  EXPECT_EQ(only(), popup) << "a revealed popup stays";

  // A native application's scheme is refused; the popup stays on its page.
  page("window.__w.location.href = 'msauth://callback?code=1'; true");
  ASSERT_TRUE(spinUntil([&] { return log_.contains(LogLevel::warning, "Sign-in popup: navigation refused: msauth"); }));
  EXPECT_EQ(only(), popup);
  EXPECT_EQ(evalJs(popup->webView(), "location.pathname"), json("/frame.html"));
}

TEST_F(PopupTest, HiddenPopupNeverNavigatedClosesAfterTenSeconds) {
  ASSERT_TRUE(loadApp());
  page("window.__w = window.open(''); true");
  ASSERT_TRUE(spinUntil([&] { return only() != nullptr; }));
  // Checks both sides of the limit: one millisecond short of it the popup is still there, and the
  // next millisecond closes it.
  clock_->advance(PopupLifecycle::kStaleHiddenAfter - 1ms);
  EXPECT_NE(only(), nullptr);
  clock_->advance(1ms);
  EXPECT_TRUE(popups_->popups().empty());
  EXPECT_TRUE(log_.contains(LogLevel::info, "Auto-closing stale hidden popup"));
  // The opener learns of the closing in its own process, so this has to be polled, unlike the list
  // of popups above.
  EXPECT_TRUE(spinUntil([&] { return page("window.__w.closed") == json(true); }));
}

TEST_F(PopupTest, SignInPopupOpensVisibleWhereTheFeaturesSayAndClosesFromItsButton) {
  ASSERT_TRUE(loadApp());
  // The request goes to the loopback proxy and not to the real site, so the visibility and the
  // title checked below cannot come from that site's content.
  page("window.__w = window.open('https://login.microsoftonline.com/common/oauth2/v2.0/authorize', 'signin',"
       " 'left=100,top=50,width=400,height=300'); true");
  ASSERT_TRUE(spinUntil([&] { return visible(only()); }));
  WebPopup* popup = only();
  EXPECT_FALSE(popup->startedHidden());
  EXPECT_STREQ(gtk_window_get_title(popup->window()), "Connect to Microsoft 365");
  GdkRectangle monitor;
  // A display may have no primary monitor; the first one serves then.
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()) != nullptr
                               ? gdk_display_get_primary_monitor(gdk_display_get_default())
                               : gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &monitor);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(popup->window(), &x, &y);
  gtk_window_get_size(popup->window(), &width, &height);
  // `left` and `top` count from the monitor's corner: with a monitor at (1920, 0) the window is
  // expected at (2020, 50).
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(monitor.x + 100, monitor.y + 50));
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(400, 300));

  // The close button asks the page; a second later the window goes anyway.
  gtk_window_close(popup->window());
  // Real time for the close request to reach the page; the grace period after it runs on the fake
  // clock. The popup must be gone at the end whether or not the page answered.
  spinUntil([] { return false; }, 200ms);
  clock_->advance(PopupLifecycle::kCloseGrace);
  EXPECT_TRUE(popups_->popups().empty());
}

TEST_F(PopupTest, PageClosingItsPopupRemovesIt) {
  ASSERT_TRUE(loadApp());
  page("window.__w = window.open(''); window.__w.location.href = '" + server_.url("/frame.html") + "'; true");
  // Waits for the popup to be shown, so that the close below acts on a loaded popup and not on one
  // still hidden.
  ASSERT_TRUE(spinUntil([&] { return visible(only()); }));
  page("window.__w.close(); true");
  EXPECT_TRUE(spinUntil([&] { return popups_->popups().empty(); }));
}

// --- Page recovery.

TEST_F(PageTest, KilledRendererReloadsThePageAndBeyondTheBudgetARestartIsRequested) {
  int terminations = 0;
  // Lives inside the test body and so ends before TearDown releases the view. The callback only
  // counts, as really terminating would end the test process.
  MainPageRecovery recovery(host_, [&] { ++terminations; });
  ASSERT_TRUE(loadApp());
  // Rounds 1 to 3 use up the budget of three reloads and round 4 goes beyond it. The budget covers
  // five minutes and no fake clock is passed in, so the rounds have to follow each other within
  // that time.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    // Looked up anew in each round, because the reload after a kill runs in a new process.
    const auto renderers = test::processesBelow(getpid(), "WebKitWebProcess");
    ASSERT_FALSE(renderers.empty());
    // Taken before the kill, so that only a load finished after it satisfies the wait below.
    const int loadsBefore = finishedLoads_;
    // Each round expects the same texts; without clearing, round 2 would be satisfied by the
    // messages of round 1, and round 4 could not show that no reload was logged.
    log_.clear();
    for (pid_t pid : renderers) kill(pid, SIGKILL);
    if (round <= 3) {
      ASSERT_TRUE(spinUntil([&] { return log_.contains(LogLevel::warning, "Reloading the page: page renderer exited"); }));
      EXPECT_TRUE(log_.contains(LogLevel::error, "WebView process failed: page renderer exited"));
      // The log line only announces the reload. The next round needs a page that is really back,
      // with a renderer to kill.
      ASSERT_TRUE(spinUntil([&] { return finishedLoads_ > loadsBefore && ready(host_->webView()); }));
    } else {
      // No crash monitor runs in this test: the request is refused, logged,
      // and the application keeps running.
      EXPECT_TRUE(spinUntil([&] {
        return log_.contains(LogLevel::error,
                             "page renderer exited; the page failed again after 3 reloads in 5 min \u2014 no crash "
                             "monitor to restart the app");
      }));
      EXPECT_FALSE(log_.contains(LogLevel::warning, "Reloading the page: page renderer exited"));
      // A restart request that was refused must not terminate the application, which would leave
      // the user with nothing running.
      EXPECT_EQ(terminations, 0);
    }
  }
}

// --- The preview window.

// The application as the main page's commands see it, with the preview
// relay going to real preview windows.
class PreviewApp : public PageApp {
 public:
  void showMainWindow() override {}
  void hideMainWindow() override {}
  // `preview` is filled in late in the fixture's SetUp, so commands that reach the preview may
  // arrive only after that.
  void openPreviewWindow() override { preview->open(); }
  // Answers at once with 0 and starts nothing, so a caller waiting for the answer is not left
  // hanging.
  void startWebServer(std::optional<std::string>, std::int64_t, std::function<void(std::int64_t)> done) override {
    done(0);
  }
  ManagedServer* localServer() override { return nullptr; }
  void pinOwner(const std::string&, ManagedServer&) override {}
  UpdateCommands* updater() override { return nullptr; }
  void showUpdateFailedAlert() override {}
  void terminate() override {}
  void closePreview() override { preview->close(); }
  // The relay's two directions: this one leads to the preview page, deliverToMainPage() to the
  // main view.
  void deliverToPreview(const std::string& payload) override { preview->deliver(payload); }
  void deliverToMainPage(const std::string& payload) override { host->deliverWebMessage(payload); }

  // Reset by the fixture's TearDown. The configuration made for the preview refers back to this
  // object, so the link is cut there explicitly.
  std::shared_ptr<PreviewWindows> preview;
  // Not owned; points at the fixture's main view and is set before the bridge exists.
  MainWebView* host = nullptr;
};

class PreviewTest : public PageTest {
 protected:
  // `services_` must be complete before the bridge is built from it, and the preview comes last
  // because its configuration reuses the same page services, policy and web context.
  void SetUp() override {
    PageTest::SetUp();
    app_->host = host_.get();
    services_.app = app_;
    services_.page.ledger = &ledger_;
    services_.page.savePanel = savePanel_;
    services_.page.cookies = makeWebKitCookieJar(webkit_web_context_get_website_data_manager(webkitContext_));
    services_.page.signIn = makeStandInSignInBroker(false);
    services_.page.desktopApps = std::make_shared<test::FakeDesktopApps>();
    // The getter hands out the fixture's own settings by reference; the second callback is
    // deliberately empty.
    services_.page.settings = PageSettings{[this]() -> UserSettings& { return settings_; }, [] {}};
    services_.loop = makeGlibMainLoop();
    bridge_ = std::make_unique<MainPageBridge>(MainPageBridge::Window{GTK_WINDOW(window_), {}, {}}, host_, services_);
    app_->preview = makePreviewWindows(
        [this] {
          PreviewConfig config;
          // The server's address without a path; the tests then find the preview page at
          // "/preview/" below it.
          config.appUrl = server_.url("");
          config.webContext = webkitContext_;
          config.policy = policy_.get();
          config.appVersion = "9.8.7";
          config.app = app_;
          // The preview gets the same save panel as the main page, which is how a test can answer
          // a request made by the preview page.
          config.services = services_.page;
          config.mainWindow = [this] { return GTK_WINDOW(window_); };
          return config;
        },
        [this](const std::string& message) { host_->deliverWebMessage(message); });
  }
  // The preview windows and the bridge both work with the main view, the window and the web
  // context, so they go before the base class releases those.
  void TearDown() override {
    app_->preview.reset();
    bridge_.reset();
    PageTest::TearDown();
  }

  // Null while no preview is open. The pointer goes stale when the preview closes, so tests ask
  // again after each step that may close it.
  PreviewWindow* preview() { return static_cast<PreviewWindow*>(app_->preview->current()); }
  // Null while no preview is open.
  std::optional<json> inPreview(const std::string& script) {
    return preview() != nullptr ? evalJs(preview()->webView(), script) : std::nullopt;
  }
  // Tests for null first, so it can be polled while the window is still to be opened or has just
  // been closed.
  bool previewReady() {
    return preview() != nullptr && preview()->showsApp() && ready(preview()->webView());
  }
  // What the main page has received so far. If the script gives no value the result is JSON null,
  // which differs from the empty array of a page that received nothing.
  json messages() { return page("fixture.state.messages").value_or(json()); }

  std::shared_ptr<PreviewApp> app_ = std::make_shared<PreviewApp>();
  std::shared_ptr<test::FakeSavePanel> savePanel_ = std::make_shared<test::FakeSavePanel>();
  UserSettings settings_;
  // Declared before `services_`, which holds its address, and therefore destroyed after it. Its
  // work is posted to the main thread, so it runs only while the main loop does.
  SaveGrants ledger_{[](std::function<void()> work) { postToMain(std::move(work)); }};
  MainPageBridge::Services services_;
  std::unique_ptr<MainPageBridge> bridge_;
};

TEST_F(PreviewTest, MainPageOpensThePreviewAndTheTwoTalkThroughTheRelay) {
  ASSERT_TRUE(loadApp());
  page("fixture.call('openPreview'); true");
  ASSERT_TRUE(spinUntil([&] { return previewReady(); }));
  EXPECT_EQ(inPreview("location.pathname"), json("/preview/"));
  EXPECT_EQ(gtk_window_get_transient_for(preview()->window()), GTK_WINDOW(window_));
  EXPECT_STREQ(gtk_window_get_title(preview()->window()), "Preview");
  const auto globals = inPreview("fixture.readGlobals()");
  ASSERT_TRUE(globals);
  EXPECT_EQ((*globals)["nativeapp"], true);

  // Main page to preview page, and back.
  page("fixture.call('previewToChild', {payload: 'to the preview'}); true");
  // Braces make a one-element array, whereas json("...") would be a plain string; the list must
  // hold this message and nothing else.
  ASSERT_TRUE(spinUntil([&] { return inPreview("fixture.state.messages") == json{"to the preview"}; }));
  inPreview("fixture.call('previewToParent', {payload: 'to the main page'}); true");
  ASSERT_TRUE(spinUntil([&] { return messages() == json{"to the main page"}; }));

  // A command of the main table that the preview lacks.
  inPreview("window.nativeapp.getPendingUpdateVersion().then(function (v) { window.__r = 'ok ' + v; },"
            " function (e) { window.__r = 'error ' + e; }); true");
  // The promise settles later, so `window.__r` stays undefined for a while; `|| null` turns that
  // into a value which can be compared.
  ASSERT_TRUE(spinUntil([&] { return inPreview("window.__r || null") != json(nullptr); }));
  EXPECT_EQ(inPreview("window.__r"), json("error Unknown command: getPendingUpdateVersion"));
  // One of its own answers.
  inPreview("fixture.call('isAlwaysOnTop'); true");
  // Looks at the last answer only, since the list also keeps those of earlier calls.
  ASSERT_TRUE(spinUntil([&] {
    return inPreview("fixture.state.answers[fixture.state.answers.length - 1].command") == json("isAlwaysOnTop");
  }));
  EXPECT_EQ(inPreview("fixture.state.answers[fixture.state.answers.length - 1].result"), json(false))
      << inPreview("JSON.stringify(fixture.state.answers)").value_or(json()).dump();

  // Opening again keeps the one window.
  PreviewWindow* first = preview();
  // A mark on the window object does not survive a reload, which is how the wait below recognises
  // a new document in the same window.
  inPreview("window.__before = true");
  page("fixture.call('openPreview'); true");
  ASSERT_TRUE(spinUntil([&] { return inPreview("window.__before === undefined") == json(true) && previewReady(); }))
      << "the open preview is reloaded";
  EXPECT_EQ(preview(), first);

  // The preview page closes its window: the main page hears it once.
  inPreview("fixture.call('close'); true");
  ASSERT_TRUE(spinUntil([&] { return preview() == nullptr; }));
  // The window is gone before the main page has necessarily heard of it, so the notice gets a wait
  // of its own.
  ASSERT_TRUE(spinUntil([&] { return messages().size() == 2; })) << messages().dump();
  // With no preview open, the message has no receiver and the second close finds nothing to close;
  // neither may produce another notice.
  page("fixture.call('previewToChild', {payload: 'lost'}); fixture.call('closePreview'); true");
  spinUntil([] { return false; }, 300ms);
  EXPECT_EQ(messages(), (json{"to the main page", "__previewClosed__"}));
}

TEST_F(PreviewTest, ClosePreviewFromTheMainPageAndAPopupRequestOpensNothing) {
  ASSERT_TRUE(loadApp());
  page("fixture.call('openPreview'); true");
  ASSERT_TRUE(spinUntil([&] { return previewReady(); }));
  // The refusal is visible to the page at once: window.open returns null instead of a handle.
  EXPECT_EQ(inPreview("window.open('about:blank') === null"), json(true));
  EXPECT_TRUE(log_.contains(LogLevel::warning, "Preview window: popup refused: about"));
  page("fixture.call('closePreview'); true");
  ASSERT_TRUE(spinUntil([&] { return messages() == json{"__previewClosed__"}; }));
  EXPECT_EQ(preview(), nullptr);
}

TEST_F(PreviewTest, ClosedAndOpenedAgainInOneTurnTheMainPageHearsTheCloseOnce) {
  ASSERT_TRUE(loadApp());
  page("fixture.call('openPreview'); true");
  ASSERT_TRUE(spinUntil([&] { return previewReady(); }));
  inPreview("window.__first = true");  // the new window may reuse the old one's address
  page("fixture.call('closePreview'); fixture.call('openPreview'); true");
  // Both commands leave the page in one script, so the new preview is requested before the main
  // page has heard of the old one's end.
  ASSERT_TRUE(spinUntil([&] { return messages() == json{"__previewClosed__"}; }, 60s)) << messages().dump();
  ASSERT_TRUE(spinUntil(
      [&] { return previewReady() && inPreview("window.__first === undefined") == json(true); }, 60s));
  // Checked again once the new preview is ready, because a second notice could have come in after
  // the first wait ended.
  EXPECT_EQ(messages(), json{"__previewClosed__"});
}

TEST_F(PreviewTest, ALinkOutOfTheApplicationLeavesThePreviewPageAsItWas) {
  ASSERT_TRUE(loadApp());
  page("fixture.call('openPreview'); true");
  ASSERT_TRUE(spinUntil([&] { return previewReady(); }));
  test::ScopedTempDir dir;
  const std::string path = (dir.path() / "kept.bin").string();
  // Gives the page a pending download, so the test can tell whether the refused navigation
  // disturbed the state kept for it.
  ASSERT_TRUE(preview()->appBridge()->beginDownload(path));
  opened_.clear();
  // The same server under another host name: a different origin from the application's, yet still
  // on the loopback interface.
  const std::string outside = server_.url("/frame.html", "localhost");
  // Dumping the address as JSON gives a quoted and escaped string that is also a valid JavaScript
  // literal.
  inPreview("const a = document.createElement('a'); a.href = " + json(outside).dump() +
            "; document.body.appendChild(a); a.click(); true");
  ASSERT_TRUE(spinUntil([&] { return !opened_.empty(); }));
  inPreview("fixture.call('isAlwaysOnTop'); true");  // its answer still arrives
  ASSERT_TRUE(spinUntil([&] {
    // The list may still be empty here, and reading a field of its missing last entry would throw;
    // the script gives null instead.
    return inPreview("fixture.state.answers.length ? fixture.state.answers[fixture.state.answers.length - 1].command"
                     " : null") == json("isAlwaysOnTop");
  }));
  EXPECT_EQ(opened_, std::vector<std::string>{outside});
  EXPECT_EQ(inPreview("location.pathname"), json("/preview/"));
  // Still awaited and without an outcome: the click neither cancelled nor finished the download.
  EXPECT_TRUE(preview()->appBridge()->isAwaited(path));
  EXPECT_EQ(preview()->appBridge()->takeDownloadOutcome(path), std::nullopt);
  // Ends the download begun above, so that nothing stays pending for a path in a directory about
  // to be removed.
  preview()->appBridge()->failDownload(path);
}

// Untrusted content on the application's own address in the preview window,
// as a files application previews a user's upload: the fixture's
// sandboxed.html tries the preview's commands once loaded (always on top,
// the relay to the main page, closing the window, answers) and records
// whatever reaches it.
TEST_F(PreviewTest, SandboxedDocumentsOfTheApplicationsAddressReachNoBridge) {
  ASSERT_TRUE(loadApp());
  page("fixture.call('openPreview'); true");
  ASSERT_TRUE(spinUntil([&] { return previewReady(); }));
  // Kept for comparison only; a different pointer or null later on would mean that the sandboxed
  // document got the window closed.
  PreviewWindow* const window = preview();
  // The preview page's own answer, after everything posted before it.
  const auto alwaysOnTop = [&] {
    // Emptied first, so that a length of 1 can only be the answer to this call.
    inPreview("fixture.state.answers = []; fixture.call('isAlwaysOnTop'); true");
    EXPECT_TRUE(spinUntil([&] { return inPreview("fixture.state.answers.length") == json(1); }));
    return inPreview("fixture.state.answers[0].result").value_or(json());
  };

  // Two ways to the same sandbox: the attribute on the frame, and a policy requested through the
  // query. Both allow scripts but not the application's origin, so the document runs with an
  // opaque one.
  for (const char* frame : {"f.setAttribute('sandbox', 'allow-scripts'); f.src = '/sandboxed.html';",
                            "f.src = '/sandboxed.html?csp=sandbox%20allow-scripts';"}) {
    SCOPED_TRACE(frame);
    const json before = inPreview("fixture.state.frameReports.length").value_or(json());
    inPreview(std::string("var f = document.createElement('iframe'); f.className = 'untrusted'; ") + frame +
              " document.body.appendChild(f); true");
    ASSERT_TRUE(spinUntil([&] { return inPreview("fixture.state.frameReports.length") != before; }));
    // Opaque origins read as the string "null". The report also proves that the script ran,
    // without which the checks below would pass for a document that never tried anything.
    EXPECT_EQ(inPreview("fixture.state.frameReports[fixture.state.frameReports.length - 1]"),
              (json{{"sandboxed", "ran"}, {"origin", "null"}}));
    // Still false, so the frame's own attempt to keep the window on top had no effect.
    EXPECT_EQ(alwaysOnTop(), json(false));
    ASSERT_EQ(preview(), window);
    inPreview("document.querySelectorAll('iframe.untrusted').forEach(function (f) { f.remove(); }); true");
  }

  // The preview page asks for a path, then a sandboxed document of the
  // application's address takes its place before the answer comes.
  inPreview("window.nativeapp.getLocalFileName('report.pdf'); true");
  // The request has to be waiting at the panel before the page is replaced; otherwise there would
  // be no late answer to test.
  ASSERT_TRUE(spinUntil([&] { return savePanel_->pending != nullptr; }));
  inPreview("location.href = '/sandboxed.html?csp=sandbox%20allow-scripts'; true");
  // Both parts are needed: the object shows that the sandboxed document's script has run, the
  // origin that it is sandboxed.
  ASSERT_TRUE(spinUntil(
      [&] { return inPreview("typeof window.sandboxSeen === 'object' && self.origin") == json("null"); }));
  test::ScopedTempDir dir;
  // The answer and the relay message below both arrive while the sandboxed document is in the
  // view, which must see neither of them.
  savePanel_->answer((dir.path() / "report.pdf").string());
  preview()->deliverWebMessage("to the preview");
  const json seen = inPreview("window.sandboxSeen").value_or(json());
  // An absent `failed` entry counts as empty, so this complains only when the document recorded a
  // failure.
  EXPECT_EQ(seen.value("failed", ""), "");
  EXPECT_EQ(seen["callbacks"], json::array());
  EXPECT_EQ(seen["messages"], json::array());
  EXPECT_EQ(seen["answers"], json::array());

  // Back to the preview page: once it has its answer, everything the
  // sandboxed document posted has been handled.
  inPreview("location.href = '/preview/'; true");
  ASSERT_TRUE(spinUntil([&] { return inPreview("location.pathname") == json("/preview/") && previewReady(); }));
  EXPECT_EQ(alwaysOnTop(), json(false));
  EXPECT_EQ(preview(), window);
  // Neither a relayed message nor a close notice got through from any of the sandboxed documents.
  EXPECT_EQ(messages(), json::array());
  EXPECT_TRUE(log_.contains(LogLevel::warning, "Web message dropped: it came from an unknown page"));

  // The same page in a frame without a sandbox is the application's.
  inPreview("var f = document.createElement('iframe'); f.src = '/sandboxed.html'; document.body.appendChild(f); true");
  // The counterpart to the checks above: without a sandbox the same script reaches the relay and
  // closes the window, which shows that its attempts do work when they are let through.
  EXPECT_TRUE(spinUntil([&] { return messages() == json{"from the sandbox", "__previewClosed__"}; })) << messages().dump();
  EXPECT_EQ(preview(), nullptr);
}

TEST_F(PreviewTest, AFailedLoadLeavesThePreviewPageAsItWas) {
  ASSERT_TRUE(loadApp());
  page("fixture.call('openPreview'); true");
  ASSERT_TRUE(spinUntil([&] { return previewReady(); }));
  // A counter of its own, because `finishedLoads_` follows the main view and not the preview's.
  int finished = 0;
  const gulong handler = g_signal_connect(
      preview()->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
        if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(d);
      }),
      &finished);
  // Mark and navigation go in one script, so the mark is certain to be on the document that is
  // being left.
  inPreview("window.__before = true; location.href = '/hangup'; true");
  ASSERT_TRUE(spinUntil([&] { return finished == 1; }));  // a failed load finishes too
  // WebKit's own error page would be a load of its own, after the failed one.
  EXPECT_FALSE(spinUntil([&] { return finished > 1; }, 3s));
  // The handler writes to a local variable, and the view outlives this function; it must not fire
  // during TearDown.
  g_signal_handler_disconnect(preview()->webView(), handler);
  // Neither another page nor WebKit's own error page.
  EXPECT_EQ(inPreview("location.pathname"), json("/preview/"));
  // The path alone would look the same after a reload; the surviving mark shows that it is still
  // the same document.
  EXPECT_EQ(inPreview("window.__before === true"), json(true));
  EXPECT_TRUE(preview()->showsApp());
}

}  // namespace
}  // namespace veltrix
