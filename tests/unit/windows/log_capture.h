/*
 * Lets a test read what code writes to the process log: the constructor sets the level to verbose
 * and installs a handler that stores the lines, and the destructor removes the handler and
 * restores the level.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log.h"

namespace veltrix::test {

// Collects the process log's lines (through its echo handler) while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = Log().level();
    Log().setLevel(LogLevel::verbose);
    Log().setWebConsoleHandler([this](LogLevel level, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, message);
    });
  }
  ~LogCapture() {
    Log().setWebConsoleHandler({});
    Log().setLevel(previous_);
  }
  // The installed handler points at this very object, and the destructor of a copy would remove it
  // too early.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::pair<LogLevel, std::string>> lines() const {
    // Returns a copy made under the lock, so messages and contains can walk it without holding the
    // mutex that the handler needs.
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.second);
    return out;
  }
  bool contains(LogLevel level, const std::string& message) const {
    for (const auto& line : lines()) {
      if (line.first == level && line.second == message) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
  LogLevel previous_ = LogLevel::info;
};

}  // namespace veltrix::test
