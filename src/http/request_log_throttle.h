#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/log.h"

namespace veltrix {

// Keeps what outside clients can make the server log from rotating the log's
// history away: request lines, and every other line a client's request or
// connection causes (a refused nonce, a refused upgrade, the connection cap).
//
// Two bounds, both on every such line:
//  - the rate: up to `linesPerSecond` lines of each second are written one by
//    one; the rest of that second are counted (request lines by status, the
//    others by their text) and written as one summary line once the second
//    is over;
//  - the total: at most `bytesPerHour` bytes of lines and summaries in each
//    hour. Once an hour's budget is spent, one notice says so and everything
//    until the hour ends is counted into one summary, written then.
// A day of flood thus writes at most 24 budgets and two lines an hour
// besides, well under the log's kept history (Logger::kRotateSize times
// Logger::kKeptArchives), so the last start-up's lines survive it.
//
// All methods may be called from any thread.
class RequestLogThrottle : public std::enable_shared_from_this<RequestLogThrottle> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kDefaultLinesPerSecond = 50;
  static constexpr std::size_t kDefaultBytesPerHour = 256 * 1024;

  explicit RequestLogThrottle(std::size_t linesPerSecond = kDefaultLinesPerSecond, Clock clock = {},
                              std::size_t bytesPerHour = kDefaultBytesPerHour);

  struct Decision {
    bool write = true;  // write this line
    // The summary of an earlier second or hour, to be written before the line.
    std::optional<std::string> summary;
    // The notice that this hour's budget is spent, written after the summary.
    std::optional<std::string> notice;
    // The first line held back since the last summary: something must call
    // takeSummary() once untilSummaryDue() has passed, when no later line does.
    bool firstHeldBack = false;
  };

  // One line of `bytes` bytes. A request line is counted by its `status`
  // ("threw" for a handler error); any other line by its text, `key`.
  Decision admit(const std::string& status, std::size_t bytes = 0) { return admitLine(status, bytes, true); }
  Decision admitOther(const std::string& key, std::size_t bytes) { return admitLine(key, bytes, false); }

  // The summary of a second or an hour that has ended with lines held back, once.
  std::optional<std::string> takeSummary();

  // How long from now until the current second ends.
  std::chrono::steady_clock::duration untilSecondEnds() const;
  // How long from now until the lines held back now are due to be summarised:
  // the end of the second, or of the hour once its budget is spent.
  std::chrono::steady_clock::duration untilSummaryDue() const;

  // Writes `line` at `level` as the throttle decides, with any summary due
  // before it; `request` as for admit(). When the line is the first held
  // back, a timer on `executor` writes the summary when no later line does
  // (only when the throttle is held in a shared_ptr).
  void write(LogLevel level, const std::string& line, const std::string& key, bool request,
             const boost::asio::any_io_executor& executor);

 private:
  struct Tally {
    std::size_t requests = 0;
    std::size_t others = 0;
    // Looked up without a copy of the key: a line is counted under the
    // throttle's lock, which every connection loop takes once per request.
    std::map<std::string, std::size_t, std::less<>> byStatus;
    std::map<std::string, std::size_t, std::less<>> byKey;
    bool empty() const { return requests == 0 && others == 0; }
    void add(const std::string& key, bool request);
  };

  Decision admitLine(const std::string& key, std::size_t bytes, bool request);
  std::optional<std::string> secondSummaryLocked(std::chrono::steady_clock::time_point now, bool force);
  std::optional<std::string> hourSummaryLocked(std::chrono::steady_clock::time_point now);
  void spend(std::size_t bytes);

  const std::size_t linesPerSecond_;
  const std::size_t bytesPerHour_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point secondStart_{};
  std::size_t written_ = 0;
  Tally second_;
  std::optional<std::chrono::steady_clock::time_point> hourStart_;
  std::size_t hourBytes_ = 0;
  bool hourSpent_ = false;
  Tally hour_;
};

}  // namespace veltrix
