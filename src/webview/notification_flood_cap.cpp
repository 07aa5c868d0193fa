/*
 * Keeps a credit of time that grows as the clock moves on; take() spends it and counts the
 * refusals between allowed calls.
 */
#include "webview/notification_flood_cap.h"

#include <algorithm>
#include <utility>

namespace veltrix {

NotificationFloodCap::NotificationFloodCap(Clock clock, int burst, std::chrono::milliseconds interval)
    : clock_(std::move(clock)),
      full_(std::max(interval, std::chrono::milliseconds(1)) * std::max(1, burst)),
      cost_(std::max(interval, std::chrono::milliseconds(1))),
      credit_(full_),
      last_(clock_()) {}

NotificationFloodCap::Verdict NotificationFloodCap::take() {
  const auto now = clock_();
  // A clock that went back refills nothing.
  if (now > last_) {
    credit_ = std::min(full_, credit_ + (now - last_));
    last_ = now;
  }
  Verdict verdict;
  // With burst 5 and a one-second interval, five immediate calls use up 5000 ms; a sixth 400 ms
  // later is refused.
  if (credit_ >= cost_) {
    credit_ -= cost_;
    verdict.allowed = true;
    verdict.refusedInLastSpell = std::exchange(refused_, 0);
    return verdict;
  }
  verdict.spellBegins = refused_ == 0;
  ++refused_;
  return verdict;
}

}  // namespace veltrix
