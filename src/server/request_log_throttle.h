#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace veltrix {

// Keeps a request flood from rotating the log's history away. Up to
// `linesPerSecond` request lines of each second are written one by one; the
// rest of that second are counted by status and written as one summary line
// once the second is over. All methods may be called from any thread.
class RequestLogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kDefaultLinesPerSecond = 50;

  explicit RequestLogThrottle(std::size_t linesPerSecond = kDefaultLinesPerSecond, Clock clock = {});

  struct Decision {
    bool write = true;  // write this request's line
    // The summary of an earlier second, to be written before the line.
    std::optional<std::string> summary;
    // The first line of this second that was held back: something must call
    // takeSummary() after the second has ended, when no later request does.
    bool firstHeldBack = false;
  };

  // One request line with `status` ("threw" for a handler error).
  Decision admit(const std::string& status);

  // The summary of a second that has ended with lines held back, once.
  std::optional<std::string> takeSummary();

  // How long from now until the current second ends.
  std::chrono::steady_clock::duration untilSecondEnds() const;

 private:
  std::optional<std::string> summaryLocked(std::chrono::steady_clock::time_point now, bool force);

  const std::size_t linesPerSecond_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point secondStart_{};
  std::size_t written_ = 0;
  std::size_t heldBack_ = 0;
  std::map<std::string, std::size_t> byStatus_;
};

}  // namespace veltrix
