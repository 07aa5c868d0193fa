#include "webview/main_web_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "gui_support.h"
#include "support/test_support.h"
#include "webview/global_functions.h"
#include "webview/web_context.h"
#include "webview/window_web_policy.h"
#include "windows/web_popup.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using test::evalJs;
using test::spinUntil;

// Records the commands that passed the origin check and answers those that
// wait for an answer with {"echo": <command>}.
class RecordingDispatcher : public PageCommandDispatcher {
 public:
  explicit RecordingDispatcher(MainWebView*& host) : host_(host) {}
  void dispatch(PageCommand command) override {
    commands.push_back(command);
    if (command.callbackId) {
      host_->sendCallback(*command.callbackId, nlohmann::json{{"echo", command.command}}, std::nullopt);
    }
  }
  bool received(const std::string& name) const {
    for (const auto& c : commands) {
      if (c.command == name) return true;
    }
    return false;
  }
  std::vector<PageCommand> commands;

 private:
  MainWebView*& host_;
};

// One host in a window, over its own web context, a log in a temporary
// folder and a policy for the given application origin.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { Log().setLogPath(logDir_.path()); }
  void TearDown() override {
    host_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    context_.reset();
    g_clear_object(&webkitContext_);
    Log().flush();
    Log().setLogPath(std::nullopt);
  }

  void makeHost(const std::string& appUrl, std::optional<std::filesystem::path> certificate = std::nullopt,
                std::chrono::milliseconds loadTimeout = 60s, MainWebViewOptions options = {}) {
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    webkitContext_ = webkit_web_context_new_with_website_data_manager(data);
    // Nothing leaves the machine: a proxy that does not exist for every host
    // but the loopback ones (the error page names a web-font service).
    const char* ignore[] = {"localhost", "127.0.0.1", nullptr};
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", ignore);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    context_ = std::make_unique<WebContext>(webkitContext_, VELTRIX_WEBEXT_DIR, certificate, userAgent_);
    policy_ = std::make_unique<WindowWebPolicy>([this](const std::string& url) { opened_.push_back(url); },
                                                WebPolicy_appOrigin(appUrl));
    options.appVersion = "9.8.7";
    options.userAgent = userAgent_;
    options.globalFunctionsScript = globalFunctionsScript(VELTRIX_SOURCE_RESOURCES);
    options.loadTimeout = loadTimeout;
    options.localize = [](std::string_view key, const std::vector<std::string>& args) {
      std::string text(key);
      for (const auto& a : args) text += " | " + a;
      return text;
    };
    host_ = std::make_unique<MainWebView>(webkitContext_, *policy_, options);
    hostPtr_ = host_.get();
    dispatcher_ = std::make_shared<RecordingDispatcher>(hostPtr_);
    host_->setDispatcher(dispatcher_);
    host_->setPopupFactory(makePopupFactory(PopupWindows::create(makeMainLoopClock(), Localization())));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    gtk_container_add(GTK_CONTAINER(window_), host_->widget());
    gtk_widget_show_all(window_);
    g_signal_connect(host_->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(d);
                     }),
                     &finishedLoads_);
  }

  static std::optional<std::string> WebPolicy_appOrigin(const std::string& url);

  std::string logText() {
    Log().flush();
    return test::readFile(logDir_.path() / std::string(Logger::kFileName));
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return spinUntil([&] { return logText().find(text) != std::string::npos; }, timeout);
  }
  bool waitForApp() {
    return spinUntil([&] {
      return host_->showsApp() && finishedLoads_ > 0 &&
             evalJs(host_->webView(), "document.readyState === 'complete' && !!window.fixture") ==
                 nlohmann::json(true);
    });
  }
  std::optional<nlohmann::json> page(const std::string& script) { return evalJs(host_->webView(), script); }
  // Messages of one page arrive in order: once the page's ping has been
  // handled, so has everything posted before it.
  bool pingedThrough() {
    const std::size_t before = dispatcher_->commands.size();
    page("fixture.ping(); true");
    return spinUntil([&] {
      return dispatcher_->commands.size() > before && dispatcher_->commands.back().command == "fixturePing";
    });
  }

  test::ScopedTempDir logDir_;
  std::string userAgent_;
  WebKitWebContext* webkitContext_ = nullptr;
  std::unique_ptr<WebContext> context_;
  std::unique_ptr<WindowWebPolicy> policy_;
  std::unique_ptr<MainWebView> host_;
  MainWebView* hostPtr_ = nullptr;
  std::shared_ptr<RecordingDispatcher> dispatcher_;
  GtkWidget* window_ = nullptr;
  std::vector<std::string> opened_;
  int finishedLoads_ = 0;
};

}  // namespace
}  // namespace veltrix

#include "foundation/web_policy.h"

namespace veltrix {
namespace {

std::optional<std::string> HostTest::WebPolicy_appOrigin(const std::string& url) { return WebPolicy::appOrigin(url); }

TEST_F(HostTest, PageFindsItsGlobalsAndTalksToTheDispatcher) {
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());

  const auto globals = page("fixture.readGlobals()");
  ASSERT_TRUE(globals);
  EXPECT_EQ((*globals)["desktop"], true);
  EXPECT_EQ((*globals)["platform"], "linux");
  EXPECT_EQ((*globals)["nativeapp"], true);
  EXPECT_EQ((*globals)["nativewindow"], true);
  EXPECT_EQ((*globals)["hostObjects"], true);
  EXPECT_EQ((*globals)["globalFunctions"], true);
  EXPECT_EQ((*globals)["brokerSupported"], false);

  // A command from the application's page reaches the dispatcher, with its
  // top-level arguments folded, and its answer settles the page's promise.
  page("fixture.ping(); true");
  ASSERT_TRUE(spinUntil([&] { return dispatcher_->received("fixturePing"); }));
  EXPECT_EQ(dispatcher_->commands.back().args, (nlohmann::json{{"value", 1}}));
  ASSERT_TRUE(spinUntil([&] { return page("fixture.state.answers.length") == nlohmann::json(1); }));
  EXPECT_EQ(page("fixture.state.answers[0].result"), (nlohmann::json{{"echo", "fixturePing"}}));

  // A native text message reaches the page's listeners intact.
  const std::string text = "quote \" backslash \\ line\nsep \xE2\x80\xA8 </script>";
  host_->deliverWebMessage(text);
  ASSERT_TRUE(spinUntil([&] { return page("fixture.state.messages.length") == nlohmann::json(1); }));
  EXPECT_EQ(page("fixture.state.messages[0]"), nlohmann::json(text));
}

TEST_F(HostTest, EachOfThePagesScriptsRunsInThePage) {
  test::FixtureServer server;
  MainWebViewOptions options;
  options.logWebConsole = true;
  options.titleButtonsHeight = 32;
  makeHost(server.url("/index.html"), std::nullopt, 60s, options);
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());

  // The bridge, with its values filled in.
  ASSERT_EQ(page("window.chrome.webview.hostObjects.sync.nativeapp.getVersion()"), nlohmann::json("9.8.7"));
  // The console capture: the page's log line arrives as a command.
  page("console.log('%s of %d', 'one', 2); true");
  EXPECT_TRUE(spinUntil([&] {
    for (const auto& c : dispatcher_->commands) {
      if (c.command == "webConsole" && c.args == nlohmann::json{{"level", "log"}, {"message", "one of 2"}}) return true;
    }
    return false;
  }));
  // The title buttons, in a title area of the standard height.
  ASSERT_EQ(page("typeof window.__nativeTitleButtons"), nlohmann::json("function"));
  ASSERT_TRUE(spinUntil([&] { return page("!!document.querySelector('[data-window-buttons]')") == nlohmann::json(true); }));
  EXPECT_EQ(page("document.querySelector('[data-window-buttons]').style.height"), nlohmann::json("32px"));
}

TEST_F(HostTest, PageAndServerSeeTheApplicationsUserAgent) {
  // Not a valid product list by WebKit's rule (";" in the first product), so
  // it travels through the page bridge's extension.
  userAgent_ = "New Veltrix;Desktop (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/2.50 Safari/605.1.15";
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());
  EXPECT_EQ(page("navigator.userAgent"), nlohmann::json(userAgent_));
  page("fetch('/echo-user-agent').then(r => r.text()).then(t => { window.echoedAgent = t; }); true");
  ASSERT_TRUE(spinUntil([&] { return page("typeof window.echoedAgent") == nlohmann::json("string"); }));
  EXPECT_EQ(page("window.echoedAgent"), nlohmann::json(userAgent_));
}

TEST_F(HostTest, MessagesFromOtherOriginsAndPopupsAreDroppedWithOneWarningEach) {
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());

  const std::string frameWarning = "Web message dropped: it came from http://localhost:" + std::to_string(server.port());
  ASSERT_TRUE(waitForLog(frameWarning));

  EXPECT_EQ(page("fixture.openPopup()"), nlohmann::json(true));
  ASSERT_TRUE(waitForLog("Web message dropped: it came from a popup"));
  EXPECT_EQ(page("fixture.openPopup()"), nlohmann::json(true));

  // The page again: its frame posts again, and nothing new is warned about.
  finishedLoads_ = 0;
  host_->reloadPage();
  ASSERT_TRUE(waitForApp());
  page("fixture.ping(); true");
  ASSERT_TRUE(spinUntil([&] { return dispatcher_->received("fixturePing"); }));

  const std::string log = logText();
  EXPECT_EQ(test::occurrences(log, frameWarning), 1u);
  EXPECT_EQ(test::occurrences(log, "Web message dropped: it came from a popup"), 1u);
  EXPECT_FALSE(dispatcher_->received("fixtureFromFrame"));
  EXPECT_FALSE(dispatcher_->received("fixtureFromPopup"));
}

std::size_t warningsAndErrors(const std::string& log) {
  return test::occurrences(log, "[Warning]") + test::occurrences(log, "[Error]");
}

TEST_F(HostTest, FunctionsKeptFromAReplacedDocumentPostNothing) {
  // A frame of another origin keeps the posting routes of a child of its own
  // origin, sends the child to the application's origin and calls them.
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html?frame=keeper.html"));
  ASSERT_TRUE(waitForApp());

  // The child's own routes, once it shows the application's document, pass.
  const nlohmann::json appOrigin = "http://127.0.0.1:" + std::to_string(server.port());
  for (const char* command : {"childRaw", "childChrome", "childWebkit", "childInvoke"}) {
    ASSERT_TRUE(spinUntil([&] { return dispatcher_->received(command); })) << command;
  }
  ASSERT_TRUE(spinUntil([&] { return page("fixture.state.frameReports.length") == nlohmann::json(1); }));
  EXPECT_EQ(page("fixture.state.frameReports[0]"),
            (nlohmann::json{{"keeper", "called"}, {"failed", nlohmann::json::array()}}));
  ASSERT_TRUE(pingedThrough());

  for (const auto& c : dispatcher_->commands) {
    SCOPED_TRACE(c.command);
    EXPECT_NE(c.command.rfind("kept", 0), 0u);
    EXPECT_NE(c.command, "previewToParent");
    if (c.command.rfind("child", 0) == 0) {
      EXPECT_EQ(c.args.value("origin", nlohmann::json()), appOrigin);
    }
  }
  // The child's first document (of the frame's origin) was warned about;
  // the kept calls were dropped without a word.
  const std::string log = logText();
  EXPECT_EQ(test::occurrences(log, "Web message dropped: it came from http://localhost:" +
                                       std::to_string(server.port())),
            1u);
  EXPECT_EQ(warningsAndErrors(log), 1u) << log;
}

TEST_F(HostTest, DocumentsWithoutAWebOriginAreUnknownPages) {
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());
  // Frames the application's page makes itself; each posts and then tells
  // the page so. Their documents inherit the application's origin but have
  // no web origin of their own in their address.
  page(R"((function () {
    function body(name) {
      return '<script>window.__nativebridgePost({command: "from' + name + '"});' +
             'parent.postMessage("posted ' + name + '", "*");<\/script>';
    }
    function frame(setup) {
      var f = document.createElement('iframe');
      setup(f);
      document.body.appendChild(f);
      return f;
    }
    frame(function (f) { f.srcdoc = body('Srcdoc'); });
    frame(function (f) { f.src = 'data:text/html,' + encodeURIComponent(body('Data')); });
    frame(function (f) { f.src = URL.createObjectURL(new Blob([body('Blob')], {type: 'text/html'})); });
    var blank = frame(function () {});
    blank.contentWindow.__nativebridgePost({command: 'fromBlank'});
    return true;
  })())");
  ASSERT_TRUE(spinUntil([&] { return page("fixture.state.frameReports.length") == nlohmann::json(3); }))
      << page("JSON.stringify(fixture.state.frameReports)").value_or(nullptr).dump();
  ASSERT_TRUE(pingedThrough());
  for (const char* command : {"fromSrcdoc", "fromData", "fromBlob", "fromBlank"}) {
    EXPECT_FALSE(dispatcher_->received(command)) << command;
  }
  EXPECT_EQ(test::occurrences(logText(), "Web message dropped: it came from an unknown page"), 1u);
}

TEST_F(HostTest, AnApplicationFrameThatStartsEmptyPostsOnceItShowsTheApplication) {
  // The frame's first, empty document has the application's origin too, and
  // its window object has been touched before the frame moves on.
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());
  page("var f = document.createElement('iframe'); document.body.appendChild(f);"
       "f.contentWindow.__nativebridgePost({command: 'fromFirstDocument'});"
       "f.src = '/child.html'; true");
  for (const char* command : {"childRaw", "childChrome", "childWebkit", "childInvoke"}) {
    ASSERT_TRUE(spinUntil([&] { return dispatcher_->received(command); })) << command;
  }
  EXPECT_FALSE(dispatcher_->received("fromFirstDocument"));
}

TEST_F(HostTest, ThePageFacingPostingObjectReachesTheDispatcher) {
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());
  EXPECT_EQ(page("typeof window.webkit.messageHandlers.nativebridge.postMessage"), nlohmann::json("function"));
  page("window.webkit.messageHandlers.nativebridge.postMessage({command: 'viaHandler', args: {n: 2}}); true");
  ASSERT_TRUE(spinUntil([&] { return dispatcher_->received("viaHandler"); }));
  EXPECT_EQ(dispatcher_->commands.back().args, (nlohmann::json{{"n", 2}}));
  // The page cannot put another object in its place.
  page("try { window.webkit.messageHandlers.nativebridge = {postMessage: function () {}}; } catch (e) {}"
       "window.webkit.messageHandlers.nativebridge.postMessage({command: 'stillHandler'}); true");
  EXPECT_TRUE(spinUntil([&] { return dispatcher_->received("stillHandler"); }));
}

TEST_F(HostTest, WindowsOpenedWithoutAClickGoOnlyWhereTheApplicationsPopupsGo) {
  // The frame of another origin opens, while loading, a page outside the
  // application and one of the application's origin.
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html?frame=opener.html"));
  ASSERT_TRUE(waitForApp());
  const std::string app = server.url("/frame.html");
  ASSERT_TRUE(spinUntil([&] { return !opened_.empty(); }));
  ASSERT_TRUE(waitForLog("[Warning] Main window: popup refused: http"));
  EXPECT_EQ(opened_, std::vector<std::string>{app});

  // A click in the page may open any web page in the browser.
  const std::string outside = server.url("/frame.html?clicked", "localhost");
  page("window.open(" + nlohmann::json(outside).dump() + "); true");
  ASSERT_TRUE(spinUntil([&] { return opened_.size() == 2; }));
  EXPECT_EQ(opened_.back(), outside);
}

TEST_F(HostTest, FailedLoadsShowTheErrorPageUntilTheServerIsBack) {
  // Held until the server comes, so that no other program takes the port
  // while the page waits for it.
  test::ReservedPort reserved;
  const int port = reserved.port();
  const std::string appUrl = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  makeHost(appUrl);
  host_->load(appUrl);
  ASSERT_TRUE(waitForLog("Main navigation failed (CannotConnectToHost); showing error page for " + appUrl))
      << logText();
  ASSERT_TRUE(spinUntil([&] { return host_->showsOwnPage(); }));
  EXPECT_EQ(host_->failedStarts(), 1);

  // The error page's own button bar talks to the native side.
  ASSERT_TRUE(spinUntil([&] { return page("typeof window.__nativePostMessage") == nlohmann::json("function"); }));
  page("window.__nativePostMessage('fromErrorPage', {}); true");
  ASSERT_TRUE(spinUntil([&] { return dispatcher_->received("fromErrorPage"); }));

  // The first automatic retry comes after two seconds and finds the server.
  reserved.release();
  test::FixtureServer server(port);
  ASSERT_TRUE(waitForApp());
  EXPECT_FALSE(host_->showsOwnPage());
  EXPECT_TRUE(spinUntil([&] { return host_->failedStarts() == 0; }));
}

TEST_F(HostTest, StatusWordsOfTheErrorPage) {
  test::FixtureServer server;
  makeHost(server.url("/index.html"), std::nullopt, 1500ms);

  host_->load(server.url("/missing.html"));
  ASSERT_TRUE(waitForLog("Main navigation failed (HTTP 404); showing error page for " + server.url("/missing.html")));
  ASSERT_TRUE(spinUntil([&] { return host_->showsOwnPage(); }));

  host_->load(server.url("/slow"));
  ASSERT_TRUE(waitForLog("Main navigation failed (TimedOut); showing error page for " + server.url("/slow")));

  EXPECT_EQ(host_->failedStarts(), 2);

  const std::string invalid = "http://exa mple.com/<b>";
  host_->loadErrorPage(invalid);
  ASSERT_TRUE(spinUntil([&] {
    return page("document.body ? document.body.innerText : ''").value_or("").dump().find("InvalidURL") !=
           std::string::npos;
  }));
  EXPECT_TRUE(host_->showsOwnPage());
  EXPECT_EQ(page("typeof retryDelay"), nlohmann::json("undefined"));
  EXPECT_EQ(page("appUrl"), nlohmann::json(invalid));
  EXPECT_EQ(host_->failedStarts(), 2);
}

TEST_F(HostTest, TrustsOnlyTheServersOwnCertificateOnLoopback) {
  test::ScopedTempDir dir;
  test::makeCertificate(dir.path() / "own.pem", dir.path() / "own.key");
  test::makeCertificate(dir.path() / "foreign.pem", dir.path() / "foreign.key");
  test::FixtureServer server(0, std::make_pair((dir.path() / "own.pem").string(), (dir.path() / "own.key").string()));

  makeHost(server.url("/index.html"), dir.path() / "own.pem");
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());
  EXPECT_FALSE(host_->showsOwnPage());
  TearDown();
  SetUp();

  makeHost(server.url("/index.html"), dir.path() / "foreign.pem");
  host_->load(server.url("/index.html"));
  // The error page says whose certificate, and who issued it (the same words
  // the app's own requests use).
  ASSERT_TRUE(waitForLog("Main navigation failed (127.0.0.1: the certificate is issued by '127.0.0.1', which this "
                         "computer does not trust)"));
}

TEST_F(HostTest, NavigationsOutsideTheAppGoToTheBrowser) {
  test::FixtureServer server;
  makeHost(server.url("/index.html"));
  host_->load(server.url("/index.html"));
  ASSERT_TRUE(waitForApp());
  const std::string foreign = server.url("/frame.html", "localhost");
  page("location.href = " + nlohmann::json(foreign).dump() + "; true");
  ASSERT_TRUE(spinUntil([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_.front(), foreign);
  EXPECT_TRUE(waitForLog("Main window: navigation outside the app opened in the browser: http://localhost:"));
  EXPECT_TRUE(host_->showsApp());
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  // Settings and data of this run stay in a folder of its own.
  g_autofree char* home = g_dir_make_tmp("gui-webview-XXXXXX", nullptr);
  setenv("XDG_DATA_HOME", home, 1);
  veltrix::markMainThread();
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  g_autofree char* command = g_strdup_printf("rm -rf '%s'", home);
  if (std::system(command) != 0) return 1;
  return result;
}
