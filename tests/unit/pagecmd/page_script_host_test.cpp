/*
 * Tests how PageScriptHost runs scripts and downloads in a page and reports each result through a
 * callback. Work is queued on a fake main loop, so nothing happens until the test drains or
 * advances it, and the test plays the page by calling the pending evaluation or reporting download
 * progress. Downloads also pass through AppBridge, which the host shares with the fixture, and
 * leave their traces in the fake ledger.
 */
#include "pagecmd/page_script_host.h"

#include <gtest/gtest.h>

#include "unit/pagecmd/fakes.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace veltrix::test;

class PageScriptHostTest : public ::testing::Test {
 public:
  // The bridge gets an empty weak pointer for the application, so these tests run with no PageApp
  // at all. The host and the fixture must share one bridge, because reports sent to it are what
  // end the host's downloads.
  PageScriptHostTest() {
    AppBridge::Services services;
    services.ledger = &ledger;
    services.settings = settings.access();
    appBridge = std::make_shared<AppBridge>(std::weak_ptr<PageApp>(), services);
    host = std::make_shared<PageScriptHost>(scripts, appBridge, loop);
  }

  // What the page's download function does when it delivers the file.
  void pageReports(const std::string& path, const std::string& status) {
    appBridge->notifyDownloadProgress(path, status);
  }

  ScopedLogCapture log;
  FakeLedger ledger;
  FakeSettings settings;
  std::shared_ptr<FakePageScripts> scripts = std::make_shared<FakePageScripts>();
  std::shared_ptr<FakeMainLoop> loop = std::make_shared<FakeMainLoop>();
  std::shared_ptr<AppBridge> appBridge;
  std::shared_ptr<PageScriptHost> host;
};

// The evaluation and its watchdog race; the first answer wins.
TEST_F(PageScriptHostTest, WatchdogRace) {
  // The watchdog falls due between 29,999 ms, where an answer still counts, and 31,000 ms, where
  // it comes too late. Undefined and non-text results also give an empty answer, but without a
  // warning.
  static const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> answerAfter;  // none: the page never answers
    ScriptOutcome outcome;
    std::optional<std::string> expected;
    int timeoutWarnings;
    int failureWarnings;
  } kCases[] = {
      {"answer in time", 10ms, {json("text"), std::nullopt}, "text", 0, 0},
      {"answer just before the watchdog", 29'999ms, {json("late"), std::nullopt}, "late", 0, 0},
      {"no answer", std::nullopt, {}, std::nullopt, 1, 0},
      {"answer after the watchdog", 31'000ms, {json("too late"), std::nullopt}, std::nullopt, 1, 0},
      {"thrown error", 5ms, {std::nullopt, "ReferenceError: x is not defined"}, std::nullopt, 0, 1},
      {"undefined", 5ms, {std::nullopt, std::nullopt}, std::nullopt, 0, 0},
      {"a number is no text", 5ms, {json(42), std::nullopt}, std::nullopt, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    scripts->pending.clear();
    // The log keeps lines from earlier cases, so each case compares the growth in the count, not
    // the total.
    const int timeoutsBefore = log.count("The page did not answer a script in time");
    const int failuresBefore = log.count("evaluateString failed: ");
    int answers = 0;
    std::optional<std::string> answer;
    host->evaluateString("document.title", [&](std::optional<std::string> value) {
      ++answers;
      answer = std::move(value);
    });
    EXPECT_EQ(answers, 0);  // never inline
    loop->drain();
    ASSERT_EQ(scripts->pending.size(), 1u);
    if (c.answerAfter) {
      // Time moves before the page answers, so in the 31,000 ms case the watchdog has already
      // fired when the answer arrives.
      loop->advance(*c.answerAfter);
      scripts->pending[0](c.outcome);
    }
    // Runs well past the watchdog's due time, so one still active after an answer would show up as
    // a second answer or an extra warning.
    loop->advance(40s);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(log.count("The page did not answer a script in time") - timeoutsBefore, c.timeoutWarnings);
    EXPECT_EQ(log.count("evaluateString failed: ") - failuresBefore, c.failureWarnings);
  }
  EXPECT_EQ(log.count("evaluateString failed: ReferenceError: x is not defined"), 1);
}

TEST_F(PageScriptHostTest, ResultsOfAnyTypeForExecuteScriptWithResult) {
  std::optional<json> answer;
  host->executeScriptWithResult("1 + 41", [&](std::optional<json> value) { answer = std::move(value); });
  loop->drain();
  scripts->pending[0]({json(42), std::nullopt});
  // The number comes through as it is, whereas evaluateString turns the same 42 into an empty
  // answer.
  EXPECT_EQ(answer, json(42));

  scripts->pending.clear();
  host->executeScriptWithResult("throw new Error('x')", [&](std::optional<json> value) { answer = std::move(value); });
  loop->drain();
  scripts->pending[0]({std::nullopt, "Error: x"});
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(log.count("executeScriptWithResult failed: Error: x"), 1);
}

TEST_F(PageScriptHostTest, NothingReachesAPageThatDoesNotShowTheApplication) {
  scripts->app = false;
  int answers = 0;
  // Starts with a value so that the empty result below can only come from the callback.
  std::optional<std::string> answer = "unset";
  bool executed = false;
  host->evaluateString("1", [&](std::optional<std::string> value) { ++answers, answer = value; });
  host->executeScript("x()", [&] { executed = true; });
  loop->drain();
  EXPECT_EQ(answers, 1);  // at once, without the watchdog
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_TRUE(executed);
  EXPECT_TRUE(scripts->evaluated.empty());
  EXPECT_TRUE(scripts->ran.empty());
  // A timer left behind here would mean the watchdog was started for a script that was never sent.
  EXPECT_EQ(loop->pendingTimers(), 0u);
}

TEST_F(PageScriptHostTest, ExecuteScriptRunsWithoutWaiting) {
  bool executed = false;
  host->executeScript("x()", [&] { executed = true; });
  loop->drain();
  EXPECT_TRUE(executed);
  EXPECT_EQ(scripts->ran, std::vector<std::string>{"x()"});
}

TEST_F(PageScriptHostTest, ADownloadThatCompletesEndsAtTheNextPoll) {
  std::optional<bool> result;
  host->download("https://files.example/a?b=\"c\"", "/tmp/d/a.docx", [&](bool ok) { result = ok; });
  loop->drain();
  ASSERT_EQ(scripts->ran.size(), 1u);
  // Both arguments are written as quoted literals with inner quotes escaped, so a quote in the URL
  // cannot end the string early and break the script.
  EXPECT_EQ(scripts->ran[0], R"(__do__download("https://files.example/a?b=\"c\"", "/tmp/d/a.docx");)");
  EXPECT_EQ(ledger.calls[0].op, "issue");
  EXPECT_EQ(ledger.calls[0].detail, "staged");

  loop->advance(1000ms);
  EXPECT_EQ(result, std::nullopt);
  pageReports("/tmp/d//a.docx", "complete");  // written another way: still the same file
  loop->advance(250ms);
  EXPECT_EQ(result, true);
  EXPECT_FALSE(appBridge->isAwaited("/tmp/d/a.docx"));
}

TEST_F(PageScriptHostTest, DownloadOutcomes) {
  static const struct {
    const char* name;
    std::function<void(PageScriptHostTest&)> page;
    bool expected;
  } kCases[] = {
      {"failed", [](PageScriptHostTest& t) { t.pageReports("/tmp/x.bin", "failed"); }, false},
      {"cancelled", [](PageScriptHostTest& t) { t.pageReports("/tmp/x.bin", "canceled"); }, false},
      {"page navigated away", [](PageScriptHostTest& t) { t.appBridge->abandonSaves(); }, false},
      {"progress, then complete",
       [](PageScriptHostTest& t) {
         t.pageReports("/tmp/x.bin", "50%");
         t.pageReports("/tmp/x.bin", "complete");
       },
       true},
  };
  // Every case downloads to the same path, so each one must end the wait for it before the next
  // begins.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<bool> result;
    host->download("https://f/x", "/tmp/x.bin", [&](bool ok) { result = ok; });
    // One poll passes with nothing reported, which must leave the download open.
    loop->advance(250ms);
    EXPECT_EQ(result, std::nullopt);
    c.page(*this);
    loop->advance(250ms);
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(appBridge->isAwaited("/tmp/x.bin"));
  }
}

TEST_F(PageScriptHostTest, APageThatNeverReportsTimesOutAndDiscardsTheWrite) {
  std::optional<bool> result;
  host->download("https://f/x", "/tmp/x.bin", [&](bool ok) { result = ok; });
  // 599,750 ms is one poll short of the limit; the next 250 ms make 600,000 ms, the 10 minutes
  // named in the log line.
  loop->advance(599'750ms);
  EXPECT_EQ(result, std::nullopt);
  loop->advance(250ms);
  EXPECT_EQ(result, false);
  EXPECT_EQ(log.count("Download timed out after 10 min: /tmp/x.bin"), 1);
  // Timing out reports the file as failed to the ledger, and that leaves no grant behind for a
  // late write.
  EXPECT_EQ(ledger.calls.back().op, "notify");
  EXPECT_EQ(ledger.calls.back().detail, "failed");
  EXPECT_TRUE(ledger.grants.empty());
  EXPECT_FALSE(appBridge->isAwaited("/tmp/x.bin"));
}

TEST_F(PageScriptHostTest, ADownloadThePageCannotBeAskedForFailsAtOnce) {
  scripts->app = false;
  std::optional<bool> result;
  host->download("https://f/x", "/tmp/x.bin", [&](bool ok) { result = ok; });
  loop->drain();
  EXPECT_EQ(result, false);
  EXPECT_TRUE(scripts->ran.empty());
  EXPECT_TRUE(ledger.grants.empty());  // the staged grant is gone again
  EXPECT_FALSE(appBridge->isAwaited("/tmp/x.bin"));

  scripts->app = true;
  result.reset();
  // The page can be reached again, so this failure comes from the path alone: it is not absolute,
  // and no script is sent.
  host->download("https://f/x", "not/a/full/path", [&](bool ok) { result = ok; });
  loop->drain();
  EXPECT_EQ(result, false);
  EXPECT_TRUE(scripts->ran.empty());
}

TEST_F(PageScriptHostTest, CallsAfterTheHostHasGoneGetTheEmptyAnswer) {
  std::optional<std::string> text = "unset";
  std::optional<bool> downloaded;
  host->evaluateString("1", [&](std::optional<std::string> value) { text = value; });
  host->download("https://f/x", "/tmp/x.bin", [&](bool ok) { downloaded = ok; });
  // The host goes while both calls are still queued. Their callbacks must run all the same, or the
  // callers would wait forever.
  host.reset();
  loop->drain();
  EXPECT_EQ(text, std::nullopt);
  EXPECT_EQ(downloaded, false);
}

TEST(OneAnswerTest, TheFirstAnswerWins) {
  std::vector<int> got;
  OneAnswer<int> answer([&](int value) { got.push_back(value); });
  // The return value tells a caller whether its answer was the one delivered; a later answer is
  // dropped without reaching the callback.
  EXPECT_TRUE(answer.resume(1));
  EXPECT_FALSE(answer.resume(2));
  EXPECT_EQ(got, std::vector<int>{1});
}

}  // namespace
}  // namespace veltrix
