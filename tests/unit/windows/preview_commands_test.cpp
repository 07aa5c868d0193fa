// The preview page's command table: the main page's dispatcher with the
// preview's table.
#include <gtest/gtest.h>

#include <set>

#include "pagecmd/main_page_commands.h"
#include "pagecmd/native_window_bridge.h"
#include "unit/foundation/fake_desktop_apps.h"
#include "unit/pagecmd/fakes.h"

namespace veltrix {
namespace {

using nlohmann::json;
using namespace veltrix::test;

// A window that knows its size.
class SizedWindow : public FakePageWindow {
 public:
  // Gives resizeTo a current size to fall back on when a side is zero or negative.
  std::optional<std::pair<int, int>> size() const override { return std::make_pair(900, 700); }
};

struct Reply {
  std::string id;
  json result;
  std::optional<std::string> error;
};

// Wires the real dispatcher and both bridges to fakes, so a command runs its whole path and the
// tests read the effects from the fakes. The window, settings and ledger are declared before the
// bridges that refer to them, and so are destroyed after them.
class PreviewCommandsTest : public ::testing::Test {
 protected:
  PreviewCommandsTest() {
    AppBridge::Services services;
    services.ledger = &ledger;
    services.savePanel = std::make_shared<FakeSavePanel>();
    services.cookies = std::make_shared<FakeCookieJar>();
    services.signIn = std::make_shared<FakeSignIn>();
    services.desktopApps = std::make_shared<FakeDesktopApps>();
    services.settings = settings.access();
    appBridge = std::make_shared<AppBridge>(app, services);
    windowBridge = std::make_shared<NativeWindowBridge>([this] { return &window; }, [] { return nullptr; },
                                                        settings.access());
    MainPageCommands::Parts parts;
    parts.window = windowBridge;
    parts.appBridge = appBridge;
    parts.app = app;
    parts.settings = settings.access();
    parts.reply = [this](const std::string& id, const json& result, const std::optional<std::string>& error) {
      replies.push_back({id, result, error});
    };
    // The table decides which commands exist.
    parts.table = PageTable::preview;
    // Closing is counted here rather than done, which lets a test tell the preview's close from a
    // call on the app.
    parts.closeWindow = [this] { ++closes; };
    commands = std::make_shared<MainPageCommands>(std::move(parts));
  }

  // Old replies are cleared first, so the result belongs to this command. An answer must arrive
  // before dispatch returns; if none does, the placeholder's error text makes the caller's checks
  // fail instead of reading the back of an empty vector.
  Reply send(const std::string& command, json args = json::object()) {
    replies.clear();
    commands->dispatch(PageCommand{command, std::move(args), "cb_p_1"});
    return replies.empty() ? Reply{"(none)", nullptr, "(no answer)"} : replies.back();
  }

  SizedWindow window;
  FakeSettings settings;
  FakeLedger ledger;
  std::shared_ptr<FakePageApp> app = std::make_shared<FakePageApp>();
  std::shared_ptr<AppBridge> appBridge;
  std::shared_ptr<NativeWindowBridge> windowBridge;
  std::shared_ptr<MainPageCommands> commands;
  std::vector<Reply> replies;
  int closes = 0;
};

TEST_F(PreviewCommandsTest, TableHasTwentyFourCommandsAndLacksTen) {
  const auto names = MainPageCommands::commandNames(PageTable::preview);
  EXPECT_EQ(names.size(), 24u);
  // The set drops duplicates, so an equal size shows that the names are distinct.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 24u);
  // Ten names are real commands that this table lacks; the last is made up. Both kinds must get
  // the same error, with a null result.
  for (const char* missing : {"show", "hide", "toggleFullscreen", "setTitleBarHeight", "getPendingUpdateVersion",
                              "applyUpdate", "startDrag", "dropValidity", "scanEvent", "webConsole", "nonsense"}) {
    SCOPED_TRACE(missing);
    const Reply reply = send(missing);
    EXPECT_EQ(reply.error, std::optional<std::string>(std::string("Unknown command: ") + missing));
    EXPECT_EQ(reply.result, json(nullptr));
  }
  // Refused commands must leave no trace on the app or the window.
  EXPECT_TRUE(app->calls.empty());
  EXPECT_TRUE(window.calls.empty());
}

TEST_F(PreviewCommandsTest, WindowCommandsActOnThePreviewWindow) {
  struct Case {
    const char* command;
    const char* args;
    std::vector<std::string> calls;
  };
  // In resizeTo a side of zero or less keeps the window's present one: 0 by 500 becomes 900x500,
  // and 640.4 by -1 becomes 640x700. A side that is absent altogether makes the command do
  // nothing, still without an error.
  const Case kCases[] = {
      {"resizeTo", R"({"width": 0, "height": 500})", {"resizeTo 900x500"}},
      {"resizeTo", R"({"width": 640.4, "height": -1})", {"resizeTo 640x700"}},
      {"resizeTo", R"({"width": 640})", {}},
      {"moveTo", R"({"x": 10, "y": 20})", {"moveTo 10,20"}},
      {"setAlwaysOnTop", R"({"onTop": true})", {"above on"}},
      {"minimize", "{}", {"minimize"}},
      {"maximize", "{}", {"maximize"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    window.calls.clear();
    const Reply reply = send(c.command, json::parse(c.args));
    EXPECT_EQ(window.calls, c.calls);
    EXPECT_EQ(reply.error, std::nullopt);
  }
  // The window stays on top from the table's setAlwaysOnTop row, because clearing the calls does
  // not undo that.
  EXPECT_EQ(send("isAlwaysOnTop").result, json(true));
  EXPECT_EQ(settings.saves, 0) << "the preview stores no always-on-top setting";
  EXPECT_FALSE(settings.values.alwaysOnTop);
}

TEST_F(PreviewCommandsTest, CloseAndTheRelay) {
  send("close");
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(app->calls.empty()) << "the preview's close does not hide the main window";
  // These are known to the table, unlike the missing commands above, but just answer null and pass
  // nothing on.
  for (const char* command : {"openPreview", "closePreview", "previewToChild"}) {
    SCOPED_TRACE(command);
    const Reply reply = send(command, json{{"payload", "x"}});
    EXPECT_EQ(reply.result, json(nullptr));
    EXPECT_EQ(reply.error, std::nullopt);
  }
  EXPECT_TRUE(app->calls.empty());
  send("previewToParent", json{{"payload", "to the main page"}});
  // Without a payload the relay still sends, with an empty text, hence the trailing space expected
  // below.
  send("previewToParent");
  EXPECT_EQ(app->calls, (std::vector<std::string>{"toMain to the main page", "toMain "}));
}

TEST_F(PreviewCommandsTest, SharedCommandsKeepTheirRules) {
  app->server = std::make_unique<FakeServer>();
  // The fraction is cut off, not rounded: 20101.9 must give port 20101.
  send("startIpcServer", json{{"port", 20101.9}});
  ASSERT_EQ(app->serverStarts.size(), 1u);
  EXPECT_EQ(app->serverStarts[0].port, 20101);
  // An empty path is answered with false as the result, not reported as an error.
  EXPECT_EQ(send("writeFile", json{{"path", ""}, {"content", "AA=="}}).result, json(false));
  send("setLanguage", json{{"lang", "fr"}});
  EXPECT_EQ(settings.values.language, std::optional<std::string>("fr"));
}

}  // namespace
}  // namespace veltrix
