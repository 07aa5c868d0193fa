#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace veltrix::test {

// Collects every line the log writes (all levels) while it lives, and puts
// the log's level back afterwards. The log hands lines over on its own
// thread: guarded.
class ScopedLogLines {
 public:
  ScopedLogLines() : level_(Log().level()) {
    Log().setLevel(LogLevel::verbose);
    Log().setWebConsoleHandler([this](LogLevel, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~ScopedLogLines() {
    Log().setWebConsoleHandler(nullptr);
    Log().setLevel(level_);
  }
  ScopedLogLines(const ScopedLogLines&) = delete;
  ScopedLogLines& operator=(const ScopedLogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool hasLine(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  bool contains(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  LogLevel level_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace veltrix::test
