/*
 * Limits how many request lines are logged per second and counts the rest by status. admit()
 * decides on each line and, when a new second begins, also hands over the summary of the last one.
 * takeSummary() covers a flood that no later request follows.
 */
#include "server/request_log_throttle.h"

namespace veltrix {

using std::chrono::steady_clock;

RequestLogThrottle::RequestLogThrottle(std::size_t linesPerSecond, Clock clock)
    : linesPerSecond_(linesPerSecond), clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })) {}

std::optional<std::string> RequestLogThrottle::summaryLocked(steady_clock::time_point now, bool force) {
  if (!force && now < secondStart_ + std::chrono::seconds(1)) return std::nullopt;
  std::optional<std::string> summary;
  if (heldBack_ > 0) {
    std::string text = "HTTP flood: " + std::to_string(heldBack_) +
                       " more requests in one second, summarised here instead of one line each; by status:";
    bool first = true;
    for (const auto& [status, count] : byStatus_) {
      text += first ? " " : ", ";
      text += status + " x" + std::to_string(count);
      first = false;
    }
    summary = std::move(text);
  }
  // The new second starts at now, at the request that opened it, not on a whole clock second.
  heldBack_ = 0;
  written_ = 0;
  byStatus_.clear();
  secondStart_ = now;
  return summary;
}

RequestLogThrottle::Decision RequestLogThrottle::admit(const std::string& status) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  Decision decision;
  if (now >= secondStart_ + std::chrono::seconds(1)) decision.summary = summaryLocked(now, true);
  if (written_ < linesPerSecond_) {
    ++written_;
    return decision;
  }
  // With a limit of 50, 60 requests in one second give 50 lines and 10 held back; only the 51st
  // has firstHeldBack set.
  decision.write = false;
  decision.firstHeldBack = heldBack_ == 0;
  ++heldBack_;
  ++byStatus_[status];
  return decision;
}

std::optional<std::string> RequestLogThrottle::takeSummary() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // Returning here leaves the running second and its written_ count untouched.
  if (heldBack_ == 0) return std::nullopt;
  return summaryLocked(now, false);
}

steady_clock::duration RequestLogThrottle::untilSecondEnds() const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto end = secondStart_ + std::chrono::seconds(1);
  return end > now ? end - now : steady_clock::duration::zero();
}

}  // namespace veltrix
