/*
 * Turns system events into delayed probes of a page and reloads the page when a probe finds it
 * empty or silent. A table decides what an event logs, whether it starts a probe and whether it
 * ends the session. A probe runs from checkPage to ask, then to answered or to the time-out set in
 * ask; pendingCheck_ holds its token, so whichever of the two comes first settles it. Failed
 * probes and memory-limit reloads draw on one budget and differ in what follows once it is spent.
 */
#include "windows/page_recovery.h"

#include "foundation/log.h"

namespace veltrix {
namespace {

struct EventRow {
  SystemEvent event;
  const char* logLine;
  const char* probeReason;  // null: no probe
  bool endsSession;
};

// Keep one row per event, since rowOf takes the first match. The probe reasons end up inside log
// sentences, such as "it rendered nothing after resume".
constexpr EventRow kEvents[] = {
    {SystemEvent::willSleep, "Power: Suspend", nullptr, false},
    {SystemEvent::didWake, "Power: Resume", "resume", false},
    {SystemEvent::screensDidSleep, "Display: off", nullptr, false},
    {SystemEvent::screensDidWake, "Display: on", "display on", false},
    {SystemEvent::sessionResignedActive, "Session: ConsoleDisconnect", nullptr, false},
    {SystemEvent::sessionBecameActive, "Session: ConsoleConnect", "ConsoleConnect", false},
    {SystemEvent::willPowerOff, "Session ending", nullptr, true},
    {SystemEvent::screenLocked, "Session: SessionLock", nullptr, false},
    {SystemEvent::screenUnlocked, "Session: SessionUnlock", "SessionUnlock", false},
    {SystemEvent::screenParametersChanged, "Display settings changed", nullptr, false},
};

const EventRow* rowOf(SystemEvent event) {
  for (const auto& row : kEvents) {
    if (row.event == event) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view systemEventName(SystemEvent event) {
  const EventRow* row = rowOf(event);
  return row != nullptr ? row->logLine : "";
}

std::shared_ptr<PageRecovery> PageRecovery::create(std::weak_ptr<RecoveredPage> page, Options options) {
  return std::shared_ptr<PageRecovery>(new PageRecovery(std::move(page), std::move(options)));
}

PageRecovery::PageRecovery(std::weak_ptr<RecoveredPage> page, Options options)
    : page_(std::move(page)), options_(std::move(options)) {}

void PageRecovery::handle(SystemEvent event) {
  const EventRow* row = rowOf(event);
  if (row == nullptr) return;
  Log().info(row->logLine);
  if (row->endsSession) sessionEnding_ = true;
  if (row->probeReason != nullptr) checkPage(row->probeReason);
}

void PageRecovery::checkPage(const std::string& reason) {
  // One probe at a time: a pending probe keeps its own reason.
  if (pendingCheck_ != 0 || sessionEnding_) return;
  // Tokens count from 1, because 0 in pendingCheck_ means that no probe is pending.
  const unsigned long token = ++lastCheck_;
  pendingCheck_ = token;
  std::weak_ptr<PageRecovery> weak = weak_from_this();
  options_.clock->after(kProbeDelay, [weak, token, reason] {
    if (auto self = weak.lock()) self->ask(token, reason);
  });
}

void PageRecovery::ask(unsigned long token, const std::string& reason) {
  auto page = page_.lock();
  if (!page) {
    // Without this reset checkPage would refuse every later probe.
    pendingCheck_ = 0;
    return;
  }
  std::weak_ptr<PageRecovery> weak = weak_from_this();
  page->evaluateProbe(kProbeScript, [weak, token, reason](RecoveredPage::Answer answer) {
    if (auto self = weak.lock()) self->answered(token, reason, answer);
  });
  // An answer does not cancel this timer; the token check makes it harmless. If probe 1 is
  // answered and probe 2 has begun, the timer of probe 1 finds 2 instead of 1 and returns.
  options_.clock->after(kAnswerTimeout, [weak, token, reason] {
    auto self = weak.lock();
    if (!self || self->pendingCheck_ != token) return;
    self->pendingCheck_ = 0;
    self->reload("it did not answer within 10 s after " + reason);
  });
}

void PageRecovery::answered(unsigned long token, const std::string& reason, const RecoveredPage::Answer& answer) {
  // A late answer, after the time-out already reloaded, changes nothing.
  if (token != pendingCheck_) return;
  pendingCheck_ = 0;
  if (sessionEnding_) return;
  if (answer.error) {
    Log().warning("Checking the page after " + reason + " failed: " + *answer.error);
    return;
  }
  // Only a count of exactly 0 reloads. The script's -1 for a missing container, or a value that is
  // no number, passes as an answer.
  if (answer.number && *answer.number == 0) {
    reload("it rendered nothing after " + reason);
    return;
  }
  Log().info("The page answered after " + reason);
}

bool PageRecovery::reloadWithinBudget(const std::string& reason) {
  // Times are appended in order, so the expired ones are at the front. After reloads at 0, 100 and
  // 200 s, a request at 300 s is refused, as the first still counts; at 301 s it has dropped out
  // and the request is granted.
  const auto now = options_.clock->now();
  while (!reloads_.empty() && now - reloads_.front() > kBudgetWindow) reloads_.pop_front();
  if (reloads_.size() >= kReloadBudget) return false;
  reloads_.push_back(now);
  Log().warning("Reloading the page: " + reason);
  if (auto page = page_.lock()) page->reloadPage();
  return true;
}

void PageRecovery::memoryLimitReached(const std::string& reason) {
  // The order matters: reloadWithinBudget reloads as a side effect, so it must not run once the
  // session is ending.
  if (sessionEnding_ || reloadWithinBudget(reason)) return;
  Log().error("Not reloading the page again: " + reason + " after 3 reloads in 5 min; it waits for the user");
  if (auto page = page_.lock()) page->showMemoryLimitPage();
}

void PageRecovery::reload(const std::string& reason) {
  if (sessionEnding_ || reloadWithinBudget(reason)) return;
  // The application quits only when a restart is arranged; with no requestRestart, or a refusal,
  // it keeps running with the page as it is.
  const bool arranged =
      options_.requestRestart && options_.requestRestart(reason + "; the page failed again after 3 reloads in 5 min");
  if (arranged && options_.terminate) options_.terminate();
}

// start_ reads clock_, which works because clock_ is declared, and so initialised, before it.
EarlyRendererFailures::EarlyRendererFailures(std::shared_ptr<MainClock> clock, std::function<void()> reached)
    : clock_(std::move(clock)), reached_(std::move(reached)), start_(clock_->now()) {}

void EarlyRendererFailures::rendererEnded() {
  // A renderer that ends at exactly 60 s still counts. Once count_ reaches the limit it stops
  // rising, so reached_ cannot run twice.
  if (count_ >= kLimit || clock_->now() - start_ > kWindow) return;
  if (++count_ == kLimit && reached_) reached_();
}

}  // namespace veltrix
