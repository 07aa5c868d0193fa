#include "pagecmd/page_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "unit/foundation/fake_desktop_apps.h"
#include "server/page_driver.h"

namespace veltrix {
namespace {

using nlohmann::json;

// A view without WebKit: records the answers that reach it and lets the test
// play the page's side (commands, navigations, the renderer's end).
class StandInView : public PageView {
 public:
  struct Answer {
    std::string id;
    json result;
    std::optional<std::string> error;
  };

  void hook(PageEvents events) override { events_ = std::move(events); }
  void answer(const std::string& id, const json& result, const std::optional<std::string>& error) override {
    answers.push_back({id, result, error});
  }
  WebKitWebView* webView() const override { return nullptr; }
  GtkWidget* widget() const override { return nullptr; }
  bool showsApp() const override { return true; }
  void evaluate(const std::string&, std::function<void(ScriptOutcome)>) override {}
  void run(const std::string&) override {}

  bool hooked() const { return events_.command && events_.documentCommitted && events_.rendererExited; }
  void call(const std::string& command, const std::string& id, json args = json::object()) {
    ASSERT_TRUE(events_.command);
    events_.command(PageCommand{command, std::move(args), id});
  }
  void navigate() { events_.documentCommitted(); }
  void rendererGone() { events_.rendererExited(); }
  int answersFor(const std::string& id) const {
    return static_cast<int>(std::count_if(answers.begin(), answers.end(), [&](const Answer& a) { return a.id == id; }));
  }

  std::vector<Answer> answers;

 private:
  PageEvents events_;
};

class PageSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<PageSession> make(PageTable table) {
    PageSession::Services services;
    services.ledger = ledger.get();
    services.savePanel = panel;
    services.settings = settings.access();
    services.desktopApps = desktopApps;
    services.loop = loop;
    services.driver = driver;
    return makePageSession(services, {.table = table, .app = app, .view = view});
  }

  std::unique_ptr<test::FakeLedger> ledger = std::make_unique<test::FakeLedger>();
  std::shared_ptr<test::FakeDesktopApps> desktopApps = std::make_shared<test::FakeDesktopApps>();
  std::shared_ptr<test::FakeSavePanel> panel = std::make_shared<test::FakeSavePanel>();
  test::FakeSettings settings;
  std::shared_ptr<test::FakeMainLoop> loop = std::make_shared<test::FakeMainLoop>();
  std::shared_ptr<test::FakePageApp> app = std::make_shared<test::FakePageApp>();
  std::shared_ptr<PageDriver> driver = std::make_shared<PageDriver>();
  std::shared_ptr<StandInView> view = std::make_shared<StandInView>();
};

enum class Step { answerAtOnce, panelAnswers, navigateThenPanelAnswers, rendererGoneThenPanelAnswers };

TEST_F(PageSessionTest, EveryCallGetsOneAnswerAndNoneAfterItsDocumentHasGone) {
  struct Case {
    const char* name;
    PageTable table;
    std::string command;  // "getOpenFileName" waits for the save panel
    Step step;
    int answers;  // for the call, at the view
    std::optional<std::string> error;
  };
  const std::vector<Case> kCases = {
      {"main, known", PageTable::main, "getOpenFileName", Step::panelAnswers, 1, std::nullopt},
      {"main, unknown", PageTable::main, "noSuchCommand", Step::answerAtOnce, 1, "Unknown command: noSuchCommand"},
      {"main, navigated away", PageTable::main, "getOpenFileName", Step::navigateThenPanelAnswers, 0, std::nullopt},
      {"main, renderer gone", PageTable::main, "getOpenFileName", Step::rendererGoneThenPanelAnswers, 0, std::nullopt},
      {"preview, known", PageTable::preview, "getOpenFileName", Step::panelAnswers, 1, std::nullopt},
      // The main page's own commands are unknown to the preview's table.
      {"preview, unknown", PageTable::preview, "toggleFullscreen", Step::answerAtOnce, 1,
       "Unknown command: toggleFullscreen"},
      {"preview, navigated away", PageTable::preview, "getOpenFileName", Step::navigateThenPanelAnswers, 0,
       std::nullopt},
      {"preview, renderer gone", PageTable::preview, "getOpenFileName", Step::rendererGoneThenPanelAnswers, 0,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    view = std::make_shared<StandInView>();
    ledger = std::make_unique<test::FakeLedger>();
    auto session = make(c.table);
    ASSERT_TRUE(view->hooked());
    EXPECT_EQ(driver->hasPage(), c.table == PageTable::main);

    view->call(c.command, "cb_x_1", {{"filename", "a.txt"}});
    switch (c.step) {
      case Step::answerAtOnce:
        break;
      case Step::panelAnswers:
        EXPECT_EQ(view->answers.size(), 0u);
        panel->answer("/home/u/a.txt");
        break;
      case Step::navigateThenPanelAnswers:
        view->navigate();
        panel->answer("/home/u/a.txt");
        break;
      case Step::rendererGoneThenPanelAnswers:
        view->rendererGone();
        panel->answer("/home/u/a.txt");
        break;
    }
    loop->drain();
    EXPECT_EQ(view->answersFor("cb_x_1"), c.answers);
    if (c.answers == 1) {
      EXPECT_EQ(view->answers[0].error, c.error);
      EXPECT_EQ(view->answers[0].result, c.error ? json(nullptr) : json("/home/u/a.txt"));
    }
    if (c.step == Step::navigateThenPanelAnswers || c.step == Step::rendererGoneThenPanelAnswers) {
      // The document's saves ended with it.
      EXPECT_EQ(ledger->count("abandon"), 1);
      // The next document's calls are answered as usual.
      view->call("noSuchCommand", "cb_y_1");
      EXPECT_EQ(view->answersFor("cb_y_1"), 1);
    }

    const int abandonsBefore = ledger->count("abandon");
    session.reset();
    // Gone: unhooked, out of the driver, its saves ended.
    EXPECT_FALSE(view->hooked());
    EXPECT_FALSE(driver->hasPage());
    EXPECT_EQ(ledger->count("abandon"), abandonsBefore + 1);
  }
}

// A page that learns an earlier document's callback id and uses it again
// in the next document never gets that document's answer.
TEST_F(PageSessionTest, ANewDocumentReusingAnOldCallbackIdGetsOnlyItsOwnAnswer) {
  auto session = make(PageTable::main);
  view->call("getOpenFileName", "cb_1", {{"filename", "secret.txt"}});
  view->navigate();
  auto oldPanel = std::move(panel->pending);
  // The new document asks under the same id; its call waits too.
  view->call("getOpenFileName", "cb_1", {{"filename", "mine.txt"}});
  oldPanel(std::string("/home/u/secret.txt"));
  EXPECT_EQ(view->answersFor("cb_1"), 0);
  panel->answer("/home/u/mine.txt");
  ASSERT_EQ(view->answersFor("cb_1"), 1);
  EXPECT_EQ(view->answers[0].result, json("/home/u/mine.txt"));
}

// The same id sent twice in one document is two calls: two answers.
TEST_F(PageSessionTest, EachCallIsAnsweredOnceEvenUnderOneId) {
  auto session = make(PageTable::main);
  view->call("noSuchCommand", "cb_1");
  view->call("noSuchCommand", "cb_1");
  EXPECT_EQ(view->answersFor("cb_1"), 2);
}

// The routes reach the main page through the driver while its session
// lives: its window comes forward, and its scripts are there.
TEST_F(PageSessionTest, TheMainPageEntersTheDriverForItsLifeAndThePreviewNever) {
  {
    auto preview = make(PageTable::preview);
    EXPECT_FALSE(driver->hasPage());
    EXPECT_EQ(driver->scripts(), nullptr);
  }
  auto session = make(PageTable::main);
  ASSERT_TRUE(driver->showWindow());
  EXPECT_EQ(app->calls, std::vector<std::string>{"show"});
  auto scripts = driver->scripts();
  ASSERT_NE(scripts, nullptr);
  EXPECT_EQ(scripts->host(), session->scriptHost());
  session.reset();
  EXPECT_FALSE(driver->showWindow());
  EXPECT_EQ(scripts->host(), nullptr);
}

}  // namespace
}  // namespace veltrix
