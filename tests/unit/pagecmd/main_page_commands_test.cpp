#include "pagecmd/main_page_commands.h"

#include <gtest/gtest.h>

#include "foundation/desktop_apps.h"
#include "pagecmd/native_window_bridge.h"
#include "unit/foundation/fake_desktop_apps.h"
#include "unit/pagecmd/fakes.h"

namespace veltrix {
namespace {

using nlohmann::json;
using namespace veltrix::test;

struct Reply {
  std::string id;
  json result;
  std::optional<std::string> error;
};

class MainPageCommandsTest : public ::testing::Test {
 protected:
  MainPageCommandsTest() {
    app->server = std::make_unique<FakeServer>();
    AppBridge::Services services;
    services.ledger = &ledger;
    services.savePanel = savePanel;
    services.cookies = cookies;
    services.signIn = signIn;
    services.desktopApps = std::make_shared<FakeDesktopApps>();
    services.settings = settings.access();
    appBridge = std::make_shared<AppBridge>(app, services);
    windowBridge = std::make_shared<NativeWindowBridge>([this] { return &window; }, [this] { return &titleBar; },
                                                        settings.access());
    MainPageCommands::Parts parts;
    parts.window = windowBridge;
    parts.appBridge = appBridge;
    parts.app = app;
    parts.settings = settings.access();
    parts.dragOut = dragOut;
    parts.events = events;
    parts.reply = [this](const std::string& id, const json& result, const std::optional<std::string>& error) {
      replies.push_back({id, result, error});
    };
    commands = std::make_shared<MainPageCommands>(std::move(parts));
  }

  void send(const std::string& command, json args = json::object(), std::optional<std::string> id = "cb_x_1") {
    commands->dispatch(PageCommand{command, std::move(args), std::move(id)});
  }

  // Everything the commands did, in a comparable form.
  std::vector<std::string> effects() const {
    std::vector<std::string> out = window.calls;
    out.insert(out.end(), app->calls.begin(), app->calls.end());
    for (const auto& call : ledger.calls) out.push_back("ledger " + call.op + " " + call.path + " " + call.detail);
    for (const auto& payload : dragOut->payloads) out.push_back("drag " + payload);
    for (bool valid : dragOut->validity) out.push_back(std::string("dropValid ") + (valid ? "true" : "false"));
    for (const auto& [type, payload] : events->sent) out.push_back("event " + type + " " + payload.dump());
    if (titleBar.placements > 0) out.push_back("titleBar " + std::to_string(static_cast<int>(titleBar.value)));
    if (settings.saves > 0) {
      out.push_back("saved language=" + settings.values.language.value_or("(none)") +
                    " alwaysOnTop=" + (settings.values.alwaysOnTop ? "true" : "false"));
    }
    return out;
  }

  FakePageWindow window;
  FakeTitleBar titleBar;
  FakeSettings settings;
  FakeLedger ledger;
  std::shared_ptr<FakePageApp> app = std::make_shared<FakePageApp>();
  std::shared_ptr<FakeSavePanel> savePanel = std::make_shared<FakeSavePanel>();
  std::shared_ptr<FakeCookieJar> cookies = std::make_shared<FakeCookieJar>();
  std::shared_ptr<FakeSignIn> signIn = std::make_shared<FakeSignIn>();
  std::shared_ptr<FakeDragOut> dragOut = std::make_shared<FakeDragOut>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<AppBridge> appBridge;
  std::shared_ptr<NativeWindowBridge> windowBridge;
  std::shared_ptr<MainPageCommands> commands;
  std::vector<Reply> replies;
};

TEST_F(MainPageCommandsTest, TheTableHasEveryCommandOnce) {
  const auto names = MainPageCommands::commandNames();
  EXPECT_EQ(names.size(), 34u);
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
}

// Commands that answer at once: what each reads, what it does, what it answers.
TEST_F(MainPageCommandsTest, ImmediateCommandsReadTheirArgumentsAndAnswer) {
  static const struct {
    const char* command;
    const char* args;  // JSON
    std::vector<std::string> effects;
    const char* result;  // JSON
  } kCases[] = {
      {"isMaximized", "{}", {}, "false"},
      {"maximize", "{}", {"maximize"}, "null"},
      {"restore", "{}", {}, "null"},  // not maximised: nothing to restore
      {"minimize", "{}", {"minimize"}, "null"},
      {"close", "{}", {"hide"}, "null"},
      {"show", "{}", {"show"}, "null"},
      {"hide", "{}", {"hide"}, "null"},
      {"moveTo", R"({"x": 10, "y": 20.6})", {"moveTo 10,21"}, "null"},
      {"moveTo", R"({"x": 10})", {}, "null"},
      {"moveTo", R"({"x": "10", "y": 20})", {}, "null"},
      {"resizeTo", R"({"width": 800.4, "height": 600})", {"resizeTo 800x600"}, "null"},
      {"resizeTo", R"({"height": 600})", {}, "null"},
      {"beginMove", "{}", {"beginMove"}, "null"},
      {"setAlwaysOnTop", R"({"onTop": true})", {"above on", "saved language=(none) alwaysOnTop=true"}, "null"},
      {"setAlwaysOnTop", R"({"onTop": "true"})", {}, "null"},
      {"setAlwaysOnTop", "{}", {}, "null"},
      {"isAlwaysOnTop", "{}", {}, "false"},
      {"toggleFullscreen", "{}", {"fullscreen on"}, "null"},
      {"setTitleBarHeight", R"({"height": 52})", {"titleBar 52"}, "null"},
      {"setTitleBarHeight", R"({"height": 250})", {"titleBar 200"}, "null"},
      {"setTitleBarHeight", R"({"height": true})", {"titleBar 1"}, "null"},
      {"setTitleBarHeight", R"({"height": -5})", {}, "null"},  // 0, unchanged
      {"setTitleBarHeight", "{}", {}, "null"},
      {"setLanguage", R"({"lang": "de"})", {"saved language=de alwaysOnTop=false"}, "null"},
      {"setLanguage", R"({"lang": 5})", {}, "null"},
      {"setLoginStatus", R"({"signedIn": true, "email": "a@b.c"})", {"pin a@b.c"}, "null"},
      {"setLoginStatus", R"({"signedIn": "true", "email": "a@b.c"})", {}, "null"},
      {"writeFile", R"({"path": "/d/x.bin", "content": "aGVs"})", {"ledger write /d/x.bin aGVs"}, "true"},
      {"writeFile", R"({"path": "/d/x.bin"})", {"ledger write /d/x.bin "}, "true"},
      {"writeFile", R"({"content": "aGVs"})", {}, "false"},
      {"writeFile", R"({"path": 7, "content": "aGVs"})", {}, "false"},
      {"notifyDownloadProgress", R"({"filename": "/d/x.bin", "progress": "complete"})",
       {"ledger notify /d/x.bin complete"}, "null"},
      {"notifyDownloadProgress", R"({"progress": "complete"})", {}, "null"},
      {"getPendingUpdateVersion", "{}", {}, R"("")"},
      {"applyUpdate", "{}", {"updateFailedAlert"}, "null"},
      {"openPreview", "{}", {"openPreview"}, "null"},
      {"closePreview", "{}", {"closePreview"}, "null"},
      {"previewToChild", R"({"payload": "p"})", {"toPreview p"}, "null"},
      {"previewToChild", R"({"payload": {"a": 1}})", {"toPreview "}, "null"},
      {"previewToParent", R"({"payload": "q"})", {"toMain q"}, "null"},
      {"scanEvent", R"({"type": "scan:done", "payload": {"n": 1}})", {R"(event scan:done {"n":1})"}, "null"},
      {"scanEvent", R"({"type": "scan:started"})", {"event scan:started null"}, "null"},
      {"scanEvent", R"({"type": "", "payload": 1})", {}, "null"},
      {"scanEvent", R"({"payload": 1})", {}, "null"},
      {"dropValidity", R"({"valid": true})", {"dropValid true"}, "null"},
      {"dropValidity", "{}", {"dropValid false"}, "null"},
      {"dropValidity", R"({"valid": 1})", {"dropValid false"}, "null"},
      {"webConsole", R"({"message": "hello", "level": "warn"})", {}, "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    window = FakePageWindow();
    titleBar = FakeTitleBar();
    settings.values = UserSettings();
    settings.saves = 0;
    ledger.calls.clear();
    app->calls.clear();
    dragOut->payloads.clear();
    dragOut->validity.clear();
    events->sent.clear();
    replies.clear();

    send(c.command, json::parse(c.args));
    EXPECT_EQ(effects(), c.effects);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, "cb_x_1");
    EXPECT_EQ(replies[0].result, json::parse(c.result));
    EXPECT_EQ(replies[0].error, std::nullopt);
  }
}

// A save's end reaches the page as its chunks do: the ledger's answer, false
// when the save ended without its file.
TEST_F(MainPageCommandsTest, AFinalStatusAnswersTheSavesOutcome) {
  static const struct {
    const char* status;
    const char* result;  // JSON
  } kCases[] = {{"complete", "true"}, {"failed", "false"}, {"cancel", "false"}, {"42%", "null"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    replies.clear();
    ledger.issue(appBridge->page(), "/d/x.bin", SaveKind::saveAs);
    send("notifyDownloadProgress", {{"filename", "/d/x.bin"}, {"progress", c.status}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].result, json::parse(c.result));
  }
}

TEST_F(MainPageCommandsTest, UnknownCommandsAnswerTheirNameOnlyWhenAsked) {
  send("Maximize");  // names compare with their letter case
  send("frobnicate", json::object(), std::nullopt);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, "Unknown command: Maximize");
  EXPECT_EQ(replies[0].result, nullptr);
  EXPECT_TRUE(effects().empty());
}

TEST_F(MainPageCommandsTest, CommandsWithoutCallbackIdGetNoAnswer) {
  send("maximize", json::object(), std::nullopt);
  send("isMaximized", json::object(), std::nullopt);
  EXPECT_EQ(window.calls, std::vector<std::string>{"maximize"});
  EXPECT_TRUE(replies.empty());
}

TEST_F(MainPageCommandsTest, StartIpcServerAsksForThePortByTheRuleAndAnswersWhenStarted) {
  static const struct {
    const char* args;
    std::optional<std::string> email;
    std::int64_t port;
  } kCases[] = {
      {R"({"email": "me@x.org", "port": 20101.9})", "me@x.org", 20101},
      {R"({"port": "20101"})", std::nullopt, 0},
      {"{}", std::nullopt, 0},
      {R"({"email": 5, "port": 1e300})", std::nullopt, 0},
      {R"({"email": "unknown", "port": 20200})", "unknown", 20200},  // passed on unchanged
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    app->serverStarts.clear();
    app->pendingStarts.clear();
    replies.clear();
    send("startIpcServer", json::parse(c.args));
    ASSERT_EQ(app->serverStarts.size(), 1u);
    EXPECT_EQ(app->serverStarts[0].email, c.email);
    EXPECT_EQ(app->serverStarts[0].port, c.port);
    EXPECT_TRUE(replies.empty());  // waits for the server
    app->pendingStarts[0](20133);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].result, 20133);
  }
}

TEST_F(MainPageCommandsTest, StartIpcServerAnswersZeroWithoutTheApplication) {
  app.reset();
  send("startIpcServer", json{{"port", 20101}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, 0);
}

TEST_F(MainPageCommandsTest, WaitingCommandsLetLaterOnesAnswerFirst) {
  send("startIpcServer", json::object(), "cb_a_1");
  send("startDrag", json{{"payload", "{\"items\":[]}"}}, "cb_a_2");
  send("getOpenFileName", json{{"filename", "report.pdf"}}, "cb_a_3");
  send("isMaximized", json::object(), "cb_a_4");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, "cb_a_4");

  savePanel->answer(std::nullopt);
  dragOut->pending("copy");
  app->pendingStarts[0](20101);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[1].id, "cb_a_3");
  EXPECT_EQ(replies[1].result, "");
  EXPECT_EQ(replies[2].id, "cb_a_2");
  EXPECT_EQ(replies[2].result, "copy");
  EXPECT_EQ(dragOut->payloads, std::vector<std::string>{"{\"items\":[]}"});
  EXPECT_EQ(replies[3].id, "cb_a_1");
  EXPECT_EQ(replies[3].result, 20101);
}

TEST_F(MainPageCommandsTest, ClearAuthCookiesAnswersAfterTheLastDeletion) {
  cookies->completeAtOnce = false;
  cookies->cookies = {{"login.live.com", "a", nullptr}, {"example.com", "b", nullptr}, {".msauth.net", "c", nullptr}};
  send("clearAuthCookies");
  ASSERT_EQ(cookies->pendingRemovals.size(), 1u);  // one deletion at a time
  cookies->pendingRemovals[0]();
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(cookies->pendingRemovals.size(), 2u);
  cookies->pendingRemovals[1]();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result, nullptr);
  EXPECT_EQ(cookies->removed, (std::vector<std::string>{"login.live.com", ".msauth.net"}));
}

TEST_F(MainPageCommandsTest, SignInCommandsPassTextArgumentsAndMapTheirErrors) {
  send("acquireToken", json{{"clientId", 42}, {"scopesJson", "[\"s\"]"}, {"loginHint", "me"}}, "cb_1");
  ASSERT_EQ(signIn->calls.size(), 1u);
  EXPECT_EQ(signIn->calls[0], (std::vector<std::string>{"acquireToken", "", "[\"s\"]", "me", ""}));
  signIn->pending("", std::make_exception_ptr(BridgeError("[acquireToken] MSAL 1: denied")));

  send("acquireTokenSilent", json{{"clientId", "c"}, {"username", "u"}}, "cb_2");
  EXPECT_EQ(signIn->calls[1], (std::vector<std::string>{"acquireTokenSilent", "c", "", "u", ""}));
  signIn->pending("", std::make_exception_ptr(std::runtime_error("network down")));

  send("acquireTokenSilent", json{{"clientId", "c"}}, "cb_3");
  signIn->pending(R"({"accessToken":"t"})", nullptr);

  send("signOut", json{{"clientId", "c"}}, "cb_4");
  EXPECT_EQ(signIn->calls[3], (std::vector<std::string>{"signOut", "c", ""}));

  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].error, "[acquireToken] MSAL 1: denied");
  EXPECT_EQ(replies[0].result, nullptr);
  EXPECT_EQ(replies[1].error, "[acquireTokenSilent] network down");
  EXPECT_EQ(replies[2].result, R"({"accessToken":"t"})");
  EXPECT_EQ(replies[2].error, std::nullopt);
  EXPECT_EQ(replies[3].result, "ok");
}

TEST_F(MainPageCommandsTest, SignInCommandsFailWhileTheBrokerIsOff) {
  signIn->enabled = false;
  for (const char* command : {"acquireToken", "acquireTokenSilent", "signOut"}) {
    send(command);
  }
  EXPECT_TRUE(signIn->calls.empty());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].error, "[acquireToken] The sign-in broker is not turned on");
  EXPECT_EQ(replies[1].error, "[acquireTokenSilent] The sign-in broker is not turned on");
  EXPECT_EQ(replies[2].error, "[signOut] The sign-in broker is not turned on");
}

TEST_F(MainPageCommandsTest, WebConsoleLogsAtTheMappedLevelWithoutEchoingBack) {
  ScopedLogCapture log;
  int echoes = 0;
  Log().setWebConsoleHandler([&](LogLevel, const std::string&) { ++echoes; });
  send("webConsole", json{{"message", "from the page"}, {"level", "error"}}, std::nullopt);
  send("webConsole", json{{"message", "DESKTOP: echoed"}, {"level", "error"}}, std::nullopt);
  send("webConsole", json{{"message", "plain"}}, std::nullopt);
  EXPECT_EQ(log.count("[Error] [WebView] from the page"), 1);
  EXPECT_EQ(log.count("[Info] [WebView] plain"), 1);
  EXPECT_EQ(log.count("echoed"), 0);
  Log().setWebConsoleHandler({});
  EXPECT_EQ(echoes, 0);
}

}  // namespace
}  // namespace veltrix
