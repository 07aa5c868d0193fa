/*
 * Checks how PageRecovery brings back a page that has stopped rendering, and how
 * EarlyRendererFailures counts early ends of the renderer. A system event such as waking starts a
 * delayed probe script, and its answer or a time-out can lead to a reload. Reloads draw on a
 * budget of three in five minutes; once it is spent, a failure asks for a restart or, for memory
 * failures, shows a page of its own. Delayed work runs only inside FakeClock's advance, and the
 * Fixture records reloads, restart requests and log lines.
 */
#include "windows/page_recovery.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "unit/windows/fake_clock.h"
#include "unit/windows/log_capture.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::LogCapture;

// A page whose probe answers are queued by the test: an answer given before
// the probe runs is delivered at once, else the probe waits for answer().
class FakePage : public RecoveredPage {
 public:
  void evaluateProbe(const std::string& script, std::function<void(Answer)> done) override {
    scripts.push_back(script);
    if (!scripted.empty()) {
      Answer a = scripted.front();
      scripted.pop_front();
      done(a);
      return;
    }
    waiting.push_back(std::move(done));
  }
  void reloadPage() override { ++reloads; }
  void showMemoryLimitPage() override { ++memoryPages; }

  // Answers the probe that has waited longest. One must be waiting, since front on an empty deque
  // is undefined, so the clock has to pass the probe delay first.
  void answer(Answer a) {
    auto done = std::move(waiting.front());
    waiting.pop_front();
    done(a);
  }

  std::vector<std::string> scripts;
  std::deque<Answer> scripted;
  std::deque<std::function<void(Answer)>> waiting;
  int reloads = 0;
  int memoryPages = 0;
};

RecoveredPage::Answer number(double n) { return {.number = n}; }

// The callbacks capture this, so a Fixture has to stay where it was built. Members are initialised
// before the constructor body, so the clock, the page and the log capture are ready when create is
// called.
struct Fixture {
  Fixture() {
    recovery = PageRecovery::create(page, PageRecovery::Options{
                                              .clock = clock,
                                              .requestRestart =
                                                  [this](const std::string& reason) {
                                                    restartReasons.push_back(reason);
                                                    return restartAccepted;
                                                  },
                                              .terminate = [this] { ++terminations; },
                                          });
  }
  // An event, then the probe's delay, with the page answering `a`.
  void probeWith(SystemEvent event, RecoveredPage::Answer a) {
    // Queued before the clock moves, so the probe gets its answer in the same step in which it
    // runs.
    page->scripted.push_back(a);
    recovery->handle(event);
    clock->advance(PageRecovery::kProbeDelay);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<PageRecovery> recovery;
  std::vector<std::string> restartReasons;
  bool restartAccepted = true;
  int terminations = 0;
  LogCapture log;
};

TEST(PageRecoveryTest, EventsLogTheirLineAndProbeOnlyWhenTheyShould) {
  struct Case {
    SystemEvent event;
    const char* line;
    const char* reason;  // null: no probe
  };
  static constexpr Case kCases[] = {
      {SystemEvent::willSleep, "Power: Suspend", nullptr},
      {SystemEvent::didWake, "Power: Resume", "resume"},
      {SystemEvent::screensDidSleep, "Display: off", nullptr},
      {SystemEvent::screensDidWake, "Display: on", "display on"},
      {SystemEvent::sessionResignedActive, "Session: ConsoleDisconnect", nullptr},
      {SystemEvent::sessionBecameActive, "Session: ConsoleConnect", "ConsoleConnect"},
      {SystemEvent::screenLocked, "Session: SessionLock", nullptr},
      {SystemEvent::screenUnlocked, "Session: SessionUnlock", "SessionUnlock"},
      {SystemEvent::screenParametersChanged, "Display settings changed", nullptr},
      {SystemEvent::willPowerOff, "Session ending", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // A fresh Fixture for each event keeps a pending probe, or the session end of willPowerOff,
    // from affecting the next row.
    Fixture f;
    f.page->scripted.push_back(number(0));
    f.recovery->handle(c.event);
    EXPECT_TRUE(f.log.contains(LogLevel::info, c.line));
    // Stops one millisecond short of the delay and then takes the last one, so a probe that comes
    // early or late fails the row.
    f.clock->advance(PageRecovery::kProbeDelay - 1ms);
    EXPECT_TRUE(f.page->scripts.empty()) << "the probe waits five seconds";
    f.clock->advance(1ms);
    if (c.reason == nullptr) {
      EXPECT_TRUE(f.page->scripts.empty());
      EXPECT_EQ(f.page->reloads, 0);
    } else {
      ASSERT_EQ(f.page->scripts.size(), 1u);
      EXPECT_EQ(f.page->scripts[0], PageRecovery::kProbeScript);
      EXPECT_TRUE(f.log.contains(LogLevel::warning, std::string("Reloading the page: it rendered nothing after ") + c.reason));
      EXPECT_EQ(f.page->reloads, 1);
    }
  }
}

// Of these answers only the number 0, an empty container, reloads the page. A missing container
// (-1), an answer that is no number and a script error leave it alone, the error with a warning.
// After each of them the probe is over, so a later event can start another.
TEST(PageRecoveryTest, ProbeAnswers) {
  struct Case {
    const char* name;
    RecoveredPage::Answer answer;
    bool reloads;
    LogLevel level;
    const char* line;
  };
  const Case kCases[] = {
      {"empty container", number(0), true, LogLevel::warning, "Reloading the page: it rendered nothing after resume"},
      {"children", number(4), false, LogLevel::info, "The page answered after resume"},
      {"no container", number(-1), false, LogLevel::info, "The page answered after resume"},
      {"not a number", RecoveredPage::Answer{}, false, LogLevel::info, "The page answered after resume"},
      {"script error", RecoveredPage::Answer{.error = "TypeError: boom"}, false, LogLevel::warning,
       "Checking the page after resume failed: TypeError: boom"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.probeWith(SystemEvent::didWake, c.answer);
    EXPECT_EQ(f.page->reloads, c.reloads ? 1 : 0);
    EXPECT_TRUE(f.log.contains(c.level, c.line));
    EXPECT_FALSE(f.recovery->probePending());
  }
}

TEST(PageRecoveryTest, SecondEventWhileAProbeIsPendingOnlyLogs) {
  Fixture f;
  f.recovery->handle(SystemEvent::didWake);
  f.clock->advance(2s);
  f.recovery->handle(SystemEvent::screenUnlocked);
  EXPECT_TRUE(f.log.contains(LogLevel::info, "Session: SessionUnlock"));
  // Now at 12 s. The first event's probe ran at 5 s; a second one for the unlock would have run at
  // 7 s and shown up here. The time-out is due at 15 s, so the answer below still counts.
  f.clock->advance(10s);
  ASSERT_EQ(f.page->scripts.size(), 1u);
  f.page->answer(number(0));
  EXPECT_TRUE(f.log.contains(LogLevel::warning, "Reloading the page: it rendered nothing after resume"));
  EXPECT_EQ(f.page->reloads, 1);
  // Idle again: the next event probes anew.
  f.probeWith(SystemEvent::screenUnlocked, number(3));
  EXPECT_EQ(f.page->scripts.size(), 2u);
}

TEST(PageRecoveryTest, NoAnswerWithinTenSecondsReloadsAndTheLateAnswerIsIgnored) {
  Fixture f;
  f.recovery->handle(SystemEvent::screenUnlocked);
  f.clock->advance(PageRecovery::kProbeDelay);
  ASSERT_EQ(f.page->waiting.size(), 1u);
  f.clock->advance(PageRecovery::kAnswerTimeout - 1ms);
  EXPECT_EQ(f.page->reloads, 0);
  f.clock->advance(1ms);
  EXPECT_EQ(f.page->reloads, 1);
  EXPECT_TRUE(f.log.contains(LogLevel::warning, "Reloading the page: it did not answer within 10 s after SessionUnlock"));
  // A 0 would cause a reload if it still counted, so the unchanged count shows that the time-out
  // closed this probe.
  f.page->answer(number(0));
  EXPECT_EQ(f.page->reloads, 1);
}

TEST(PageRecoveryTest, AnswerBeforeTheTimeOutDisarmsIt) {
  Fixture f;
  f.recovery->handle(SystemEvent::didWake);
  f.clock->advance(PageRecovery::kProbeDelay + 1s);
  f.page->answer(number(2));
  // A new probe is pending when the first one's time-out comes due: its token
  // differs, so nothing happens.
  f.recovery->handle(SystemEvent::didWake);
  // In seconds from the start: the first probe ran at 5, was answered at 6 and has its time-out at
  // 15; the second runs at 11 and would time out at 21. Advancing to 16 passes the first time-out
  // but not the second.
  f.clock->advance(PageRecovery::kAnswerTimeout);
  EXPECT_EQ(f.page->reloads, 0);
}

TEST(PageRecoveryTest, BudgetOfThreeReloadsThenARestartRequest) {
  Fixture f;
  f.recovery->reload("page renderer exited");
  f.clock->advance(10s);
  f.recovery->reload("page renderer exited");
  f.clock->advance(10s);
  f.recovery->reload("page renderer exited");
  EXPECT_EQ(f.page->reloads, 3);
  EXPECT_TRUE(f.log.contains(LogLevel::warning, "Reloading the page: page renderer exited"));
  // The fourth failure, 25 s after the first, finds the budget spent. Its own reason goes in front
  // of the budget text, and terminate is called because the restart was accepted.
  f.probeWith(SystemEvent::didWake, number(0));
  EXPECT_EQ(f.page->reloads, 3);
  ASSERT_EQ(f.restartReasons.size(), 1u);
  EXPECT_EQ(f.restartReasons[0], "it rendered nothing after resume; the page failed again after 3 reloads in 5 min");
  EXPECT_EQ(f.terminations, 1);
}

TEST(PageRecoveryTest, RefusedRestartLeavesPageAndBudgetAlone) {
  Fixture f;
  f.restartAccepted = false;
  for (int i = 0; i < 4; ++i) f.recovery->reload("page renderer exited");
  EXPECT_EQ(f.page->reloads, 3);
  EXPECT_EQ(f.restartReasons.size(), 1u);
  // terminate must wait for an accepted request; otherwise the application would close with no
  // restart to follow.
  EXPECT_EQ(f.terminations, 0);
  // The budget still counts the three reloads: another failure asks again.
  f.recovery->reload("page renderer exited");
  EXPECT_EQ(f.restartReasons.size(), 2u);
  EXPECT_EQ(f.page->reloads, 3);
}

// A page that keeps outgrowing its memory ceiling is reloaded within the same
// budget, then left on the memory-limit page: no restart, no further reload,
// however often its renderer ends.
TEST(PageRecoveryTest, PageThatKeepsOutgrowingMemoryStopsOnItsPage) {
  Fixture f;
  f.recovery->reload("page renderer exited");
  // At 5 and 10 s the budget still has room, which makes three reloads with the one above; at 15,
  // 20 and 25 s the memory-limit page is shown instead.
  for (int i = 0; i < 5; ++i) {
    f.clock->advance(5s);
    f.recovery->memoryLimitReached("page renderer exceeded its memory limit");
  }
  EXPECT_EQ(f.page->reloads, 3);
  EXPECT_EQ(f.page->memoryPages, 3);
  EXPECT_TRUE(f.restartReasons.empty());
  EXPECT_EQ(f.terminations, 0);
  EXPECT_TRUE(f.log.contains(LogLevel::warning, "Reloading the page: page renderer exceeded its memory limit"));
  EXPECT_TRUE(f.log.contains(LogLevel::error,
                             "Not reloading the page again: page renderer exceeded its memory limit after 3 reloads "
                             "in 5 min; it waits for the user"));
  // Once the reloads have aged out, the next end reloads again.
  f.clock->advance(PageRecovery::kBudgetWindow);
  // Now at 325 s, so even the last reload, made at 10 s, lies outside the 300 s window.
  f.recovery->memoryLimitReached("page renderer exceeded its memory limit");
  EXPECT_EQ(f.page->reloads, 4);
  // After power-off, nothing.
  f.recovery->handle(SystemEvent::willPowerOff);
  // Waiting twice the window clears the budget, so what stops the reload below is the session end
  // and not a spent budget.
  f.clock->advance(PageRecovery::kBudgetWindow * 2);
  f.recovery->memoryLimitReached("page renderer exceeded its memory limit");
  EXPECT_EQ(f.page->reloads, 4);
  EXPECT_EQ(f.page->memoryPages, 3);
}

TEST(PageRecoveryTest, OldReloadsAgeOutOfTheWindow) {
  Fixture f;
  f.recovery->reload("a");
  f.clock->advance(100s);
  f.recovery->reload("b");
  f.recovery->reload("c");
  f.clock->advance(200s);  // the first reload is exactly 300 s old: still counts
  // Asks for a restart and is not itself counted as a reload: if it were, b, c and d would fill
  // the budget and e below could not reload.
  f.recovery->reload("d");
  EXPECT_EQ(f.restartReasons.size(), 1u);
  EXPECT_EQ(f.page->reloads, 3);
  f.clock->advance(1ms);  // now it is older than 300 s
  f.recovery->reload("e");
  EXPECT_EQ(f.page->reloads, 4);
  EXPECT_EQ(f.restartReasons.size(), 1u);
}

TEST(PageRecoveryTest, AfterPowerOffNothingRuns) {
  Fixture f;
  f.recovery->handle(SystemEvent::didWake);
  f.recovery->handle(SystemEvent::willPowerOff);
  EXPECT_TRUE(f.recovery->sessionEnding());
  f.clock->advance(PageRecovery::kProbeDelay);
  // The probe scheduled before still asks, but its answer changes nothing.
  ASSERT_EQ(f.page->waiting.size(), 1u);
  f.page->answer(number(0));
  // An event after the session end starts no new probe, so scripts stays at the one sent before.
  f.recovery->handle(SystemEvent::screenUnlocked);
  f.clock->advance(PageRecovery::kProbeDelay + PageRecovery::kAnswerTimeout);
  f.recovery->reload("page renderer exited");
  EXPECT_EQ(f.page->reloads, 0);
  EXPECT_TRUE(f.restartReasons.empty());
  EXPECT_EQ(f.page->scripts.size(), 1u);
}

TEST(PageRecoveryTest, PageGoneEndsTheProbeQuietly) {
  Fixture f;
  f.recovery->handle(SystemEvent::didWake);
  // probeWith cannot be used from here on, because it dereferences page.
  f.page.reset();
  f.clock->advance(PageRecovery::kProbeDelay + PageRecovery::kAnswerTimeout);
  EXPECT_FALSE(f.recovery->probePending());
  // Reloading without a page still counts against the budget and logs.
  f.recovery->reload("page renderer exited");
  EXPECT_TRUE(f.log.contains(LogLevel::warning, "Reloading the page: page renderer exited"));
}

TEST(PageRecoveryTest, RecoveryGoneMakesPendingWorkHarmless) {
  Fixture f;
  f.recovery->handle(SystemEvent::didWake);
  // The probe is still queued in the clock. If that queued work owned the recovery, it would keep
  // it alive and the script would run after all.
  f.recovery.reset();
  f.clock->advance(PageRecovery::kProbeDelay + PageRecovery::kAnswerTimeout);
  EXPECT_TRUE(f.page->scripts.empty());
}

// Only the second end of the renderer within the first minute counts, and
// only once.
TEST(EarlyRendererFailuresTest, SecondEndInTheFirstMinuteReachesOnce) {
  using namespace std::chrono_literals;
  // The minute includes its end: 60 s counts and 61 s does not. Two ends at the same instant count
  // as two, and a third or fourth early end does not call again.
  static constexpr struct {
    const char* name;
    std::initializer_list<MainClock::Duration> ends;  // since the start, in order
    int reached;
  } kCases[] = {
      {"none", {}, 0},
      {"one", {1s}, 0},
      {"two at once", {0s, 0s}, 1},
      {"two within the minute", {5s, 60s}, 1},
      {"the second after the minute", {5s, 61s}, 0},
      {"both after the minute", {70s, 71s}, 0},
      {"four early ends", {1s, 2s, 3s, 4s}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<test::FakeClock>();
    int reached = 0;
    EarlyRendererFailures failures(clock, [&] { ++reached; });
    MainClock::Duration elapsed{0};
    for (const auto at : c.ends) {
      // ends holds times since the start, but advance takes a step: for 5 s and 60 s the steps are
      // 5 s and 55 s.
      clock->advance(at - elapsed);
      elapsed = at;
      failures.rendererEnded();
    }
    EXPECT_EQ(reached, c.reached);
  }
  auto clock = std::make_shared<test::FakeClock>();
  // Calling an empty std::function throws std::bad_function_call, so the callback has to be tested
  // before it is called.
  EarlyRendererFailures withoutAnyone(clock, {});
  withoutAnyone.rendererEnded();
  withoutAnyone.rendererEnded();  // nobody to call: nothing happens
}

}  // namespace
}  // namespace veltrix
