#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "windows/main_clock.h"
#include "windows/system_events.h"

namespace veltrix {

// What page recovery needs of the main web view host.
class RecoveredPage {
 public:
  // The outcome of the probe script: an error text, or the value, which is a
  // number or (none) anything else.
  struct Answer {
    std::optional<std::string> error;
    std::optional<double> number;
  };

  virtual ~RecoveredPage() = default;
  // Evaluates `script` in the page; `done` runs once on the main thread.
  virtual void evaluateProbe(const std::string& script, std::function<void(Answer)> done) = 0;
  virtual void reloadPage() = 0;
  // The page that says the application's page used too much memory, with a
  // button to load it again and no retry of its own.
  virtual void showMemoryLimitPage() {}
};

// Brings the main page back after the machine wakes, the screen comes back,
// the session becomes active again or is unlocked, and after the page's
// renderer ended. Five seconds after such an event it asks the page how many
// children its element "container" has; an empty container, or no answer
// within ten seconds, reloads the page. At most 3 reloads in any 300 seconds:
// the next failure asks the crash monitor for a restart and, when one is
// arranged, quits. Once the system announced power-off, nothing runs any
// more.
//
// Main thread only. Delayed work holds the object weakly; the page is held
// weakly too, and a page that has gone ends a probe quietly.
class PageRecovery : public std::enable_shared_from_this<PageRecovery> {
 public:
  static constexpr MainClock::Duration kProbeDelay{5'000};
  static constexpr MainClock::Duration kAnswerTimeout{10'000};
  static constexpr MainClock::Duration kBudgetWindow{300'000};
  static constexpr std::size_t kReloadBudget = 3;
  static constexpr const char* kProbeScript =
      "(() => { const c = document.getElementById('container'); return c ? c.childElementCount : -1; })()";

  struct Options {
    std::shared_ptr<MainClock> clock;
    // The crash monitor's restart request: true when a restart is arranged.
    std::function<bool(const std::string& reason)> requestRestart;
    // The application's orderly quit.
    std::function<void()> terminate;
  };

  static std::shared_ptr<PageRecovery> create(std::weak_ptr<RecoveredPage> page, Options options);

  // A system event: logs its line and starts a probe or marks the session as
  // ending, as the event asks.
  void handle(SystemEvent event);
  // Reloads the page within the budget, else asks for a restart. Also called
  // by the host when the page's renderer has ended.
  void reload(const std::string& reason);
  // The page's renderer was ended for outgrowing its memory ceiling: reloads
  // within the same budget; once it is spent the page shows the memory-limit
  // page instead, since a restart would only bring back the page that grew
  // and the user decides when to load it again.
  void memoryLimitReached(const std::string& reason);

  bool sessionEnding() const { return sessionEnding_; }
  bool probePending() const { return pendingCheck_ != 0; }

 private:
  PageRecovery(std::weak_ptr<RecoveredPage> page, Options options);

  void checkPage(const std::string& reason);
  void ask(unsigned long token, const std::string& reason);
  void answered(unsigned long token, const std::string& reason, const RecoveredPage::Answer& answer);
  // Takes a reload from the budget and reloads; false when it is spent.
  bool reloadWithinBudget(const std::string& reason);

  std::weak_ptr<RecoveredPage> page_;
  Options options_;
  std::deque<MainClock::TimePoint> reloads_;
  unsigned long pendingCheck_ = 0;
  unsigned long lastCheck_ = 0;
  bool sessionEnding_ = false;
};

// Counts how often the main page's renderer ends in the first minute after
// the window was made: the second time calls `reached`, once. A renderer that
// cannot start on this display ends again at once; one that a page or the
// memory limit ends now and then does not end twice that early. Main thread.
class EarlyRendererFailures {
 public:
  static constexpr MainClock::Duration kWindow{60'000};
  static constexpr int kLimit = 2;

  EarlyRendererFailures(std::shared_ptr<MainClock> clock, std::function<void()> reached);
  void rendererEnded();

 private:
  std::shared_ptr<MainClock> clock_;
  std::function<void()> reached_;
  MainClock::TimePoint start_;
  int count_ = 0;
};

}  // namespace veltrix
