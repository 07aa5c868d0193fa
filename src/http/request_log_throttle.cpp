/*
 * Decides whether a log line is written now or only counted, and turns the counts into summary
 * lines. write() asks admitLine(), which counts a held-back line in second_ while the hour has
 * budget left and in hour_ once it is spent. These tallies, the byte count and the window starts
 * are shared under mutex_; spend() and the functions ending in Locked need the caller to hold it.
 * A summary comes out with a later line or through the timer write() arms, and taking it resets
 * its tally.
 */
#include "http/request_log_throttle.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/text.h"

namespace veltrix {

using std::chrono::steady_clock;

namespace {

constexpr auto kHour = std::chrono::hours(1);
// A summary names this many statuses or texts at most, each cut to
// kMaxKeyBytes; the rest are counted under one name.
constexpr std::size_t kMaxKeys = 16;
constexpr std::size_t kMaxKeyBytes = 80;

// Starts with a space so that it can follow the colon in describe(): 200 counted three times and
// 404 once give " 200 x3, 404 x1".
std::string listed(const std::map<std::string, std::size_t, std::less<>>& counts) {
  std::string text;
  for (const auto& [key, count] : counts) {
    text += text.empty() ? " " : ", ";
    text += key + " x" + std::to_string(count);
  }
  return text;
}

}  // namespace

void RequestLogThrottle::Tally::add(const std::string& key, bool request) {
  auto& counts = request ? byStatus : byKey;
  (request ? requests : others) += 1;
  // A view into key, so finding an existing entry copies nothing. Texts that are equal up to the
  // cut are counted as one.
  const std::string_view name(key.data(), text::utf8PrefixLength(key, kMaxKeyBytes));
  if (const auto found = counts.find(name); found != counts.end()) {
    ++found->second;
    return;
  }
  // Reached only for a name not yet in the map. With 16 names present it is counted under
  // "(others)", so the map stops growing at 17 entries.
  ++counts[counts.size() >= kMaxKeys ? std::string("(others)") : std::string(name)];
}

namespace {

std::string describe(std::size_t requests, const std::map<std::string, std::size_t, std::less<>>& byStatus,
                     std::size_t others, const std::map<std::string, std::size_t, std::less<>>& byKey, const std::string& period) {
  std::string text;
  if (requests > 0) {
    text = "HTTP flood: " + std::to_string(requests) + " more requests in " + period +
           ", summarised here instead of one line each; by status:" + listed(byStatus);
    if (others > 0) text += "; and " + std::to_string(others) + " other lines:" + listed(byKey);
  } else {
    text = "HTTP flood: " + std::to_string(others) + " more lines in " + period +
           ", summarised here instead of one line each; by text:" + listed(byKey);
  }
  return text;
}

}  // namespace

RequestLogThrottle::RequestLogThrottle(std::size_t linesPerSecond, Clock clock, std::size_t bytesPerHour)
    : linesPerSecond_(linesPerSecond),
      bytesPerHour_(bytesPerHour),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })) {}

// Closes the current second and opens a new one at now. Without force it leaves a second that
// still runs alone; admitLine() has made that test itself and passes true.
std::optional<std::string> RequestLogThrottle::secondSummaryLocked(steady_clock::time_point now, bool force) {
  if (!force && now < secondStart_ + std::chrono::seconds(1)) return std::nullopt;
  std::optional<std::string> summary;
  if (!second_.empty()) {
    summary = describe(second_.requests, second_.byStatus, second_.others, second_.byKey, "one second");
    // The summary uses up the hour's budget as a written line does.
    spend(summary->size());
  }
  second_ = Tally();
  written_ = 0;
  secondStart_ = now;
  return summary;
}

// Starts a new hour after one whose budget was spent. The current second is reset too: admitLine()
// goes on with the same now, and must not find that second over and replace this summary with the
// second's.
std::optional<std::string> RequestLogThrottle::hourSummaryLocked(steady_clock::time_point now) {
  std::optional<std::string> summary;
  if (!hour_.empty()) {
    summary = describe(hour_.requests, hour_.byStatus, hour_.others, hour_.byKey,
                       "the rest of an hour whose log budget was spent");
  }
  hour_ = Tally();
  hourSpent_ = false;
  hourStart_ = now;
  // The summary is written in the new hour, so its bytes are the first charged to it.
  hourBytes_ = summary ? summary->size() : 0;
  second_ = Tally();
  written_ = 0;
  secondStart_ = now;
  return summary;
}

void RequestLogThrottle::spend(std::size_t bytes) { hourBytes_ += bytes; }

RequestLogThrottle::Decision RequestLogThrottle::admitLine(const std::string& key, std::size_t bytes, bool request) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  Decision decision;
  if (!hourStart_ || now >= *hourStart_ + kHour) {
    if (hourSpent_) {
      decision.summary = hourSummaryLocked(now);
    } else {
      hourStart_ = now;
      hourBytes_ = 0;
    }
  }
  if (!hourSpent_) {
    if (now >= secondStart_ + std::chrono::seconds(1)) decision.summary = secondSummaryLocked(now, true);
    if (written_ >= linesPerSecond_) {
      decision.write = false;
      // Read before add(), after which the tally is no longer empty. Later lines of the same
      // second need no timer of their own.
      decision.firstHeldBack = second_.empty();
      second_.add(key, request);
      return decision;
    }
    // A line that fills the budget exactly still fits: with 262144 bytes allowed and 262100 used,
    // 44 bytes are written and 45 are not.
    if (hourBytes_ + bytes <= bytesPerHour_) {
      ++written_;
      spend(bytes);
      return decision;
    }
    // The hour's budget is spent: what the current second held back joins
    // the hour's count, and nothing more is written until the hour ends.
    hourSpent_ = true;
    hour_ = std::move(second_);
    second_ = Tally();
    // The cast drops the started minute, so one is added: 12 min 30 s left gives 12 + 1 = 13.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*hourStart_ + kHour - now).count() + 1;
    decision.notice = "HTTP flood: the log's hourly budget for what clients cause (" +
                      std::to_string(bytesPerHour_ / 1024) + " KiB) is spent; their lines are counted for " +
                      std::to_string(minutes) + " min and summarised then";
    decision.firstHeldBack = true;  // a timer armed for the second would find nothing due
  }
  decision.write = false;
  decision.firstHeldBack = decision.firstHeldBack || hour_.empty();
  hour_.add(key, request);
  return decision;
}

std::optional<std::string> RequestLogThrottle::takeSummary() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (hourSpent_) {
    if (now < *hourStart_ + kHour) return std::nullopt;
    return hourSummaryLocked(now);
  }
  if (second_.empty()) return std::nullopt;
  return secondSummaryLocked(now, false);
}

steady_clock::duration RequestLogThrottle::untilSecondEnds() const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto end = secondStart_ + std::chrono::seconds(1);
  return end > now ? end - now : steady_clock::duration::zero();
}

steady_clock::duration RequestLogThrottle::untilSummaryDue() const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // hourStart_ has a value whenever hourSpent_ is true, because admitLine() sets it before it can
  // spend the budget.
  const auto end = hourSpent_ ? *hourStart_ + kHour : secondStart_ + std::chrono::seconds(1);
  return end > now ? end - now : steady_clock::duration::zero();
}

void RequestLogThrottle::write(LogLevel level, const std::string& line, const std::string& key, bool request,
                               const boost::asio::any_io_executor& executor) {
  const auto decision = admitLine(key, line.size(), request);
  if (decision.summary) Log().info(*decision.summary);
  if (decision.notice) Log().warning(*decision.notice);
  if (decision.write) {
    if (executor) {
      // The caller is usually about to answer: the log's writer is woken
      // once it is free again, after the answer has gone out.
      Log().logHeld(level, true, line);
      boost::asio::post(executor, [] { Log().wakeWriter(); });
    } else {
      Log().log(level, true, line);
    }
  }
  auto self = weak_from_this().lock();
  if (!decision.firstHeldBack || !self || !executor) return;
  // Writes the summary when no later line does.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  // The margin lets the window be over when the timer fires: takeSummary() returns nothing for a
  // window still running, and this timer does not try again.
  timer->expires_after(untilSummaryDue() + std::chrono::milliseconds(10));
  // The handler owns the timer, whose destruction would cancel the wait, and keeps the throttle
  // alive until then.
  timer->async_wait([timer, self](const boost::system::error_code&) {
    if (auto summary = self->takeSummary()) Log().info(*summary);
  });
}

}  // namespace veltrix
