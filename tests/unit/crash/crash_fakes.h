#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crash/crash_environment.h"
#include "crash/monitor_system.h"

namespace veltrix::test {

// A crash environment over a test folder with the given managed settings.
inline CrashEnvironment crashEnvironment(const std::filesystem::path& dataFolder,
                                         std::map<std::string, std::string> settings = {}) {
  CrashEnvironment environment;
  environment.dataFolder = [dataFolder] {
    std::filesystem::create_directories(dataFolder);
    return dataFolder;
  };
  environment.setting = [settings](const std::string& key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it == settings.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  environment.appVersion = "1.2.3.4";
  environment.architecture = "x86_64";
  environment.osVersion = "Test OS 1, kernel 6.1";
  return environment;
}

// A monitor system with clocks that move only when the monitor sleeps. The
// application's life is scripted through `onSleep`, called after every sleep
// with the number of seconds slept so far.
class FakeMonitorSystem : public MonitorSystem {
 public:
  void sleep(std::chrono::milliseconds duration) override {
    advance(duration);
    ++sleeps;
    if (onSleep) onSleep(*this);
  }
  // Moves the clocks on one second at a time (less for the last step),
  // calling onSleep after each, until the application ends, onSleep signals
  // a state change, or `timeout` is used up; with no timeout, at most a day.
  void waitForApp(std::optional<std::chrono::milliseconds> timeout) override {
    ++wakeups;
    waited.push_back(timeout);
    auto left = timeout.value_or(std::chrono::hours(24));
    stateSignalled = false;
    while (alive && !stateSignalled && left.count() > 0) {
      const auto step = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1));
      advance(step);
      left -= step;
      if (onSleep) onSleep(*this);
    }
  }
  std::uint64_t uptimeNanos() override { return nanos; }
  double wallSeconds() override { return wall; }
  bool appAlive() override { return alive; }
  void killApp() override {
    ++kills;
    killTimes.push_back(wall);
    if (dieOnKill) alive = false;
  }
  bool appTraced() override { return traced; }
  bool sampleApp(const std::filesystem::path& into) override {
    ++samples;
    if (!sampleWorks) return false;
    std::filesystem::create_directories(into.parent_path());
    std::FILE* f = std::fopen(into.c_str(), "w");
    if (f) std::fclose(f);
    return true;
  }
  std::optional<std::string> launchApp(const std::vector<std::string>& arguments) override {
    launches.push_back(arguments);
    return launchError;
  }

  double seconds() const { return static_cast<double>(nanos) / 1e9; }
  void advance(std::chrono::milliseconds duration) {
    nanos += static_cast<std::uint64_t>(duration.count()) * 1'000'000ULL;
    wall += duration.count() / 1000.0;
  }

  std::uint64_t nanos = 1'000'000'000'000ULL;  // the machine has been up for a while
  double wall = 1'700'000'000.0;
  bool alive = true;
  bool traced = false;
  bool dieOnKill = true;
  bool sampleWorks = true;
  int sleeps = 0;
  int wakeups = 0;  // returns from waitForApp()
  std::vector<std::optional<std::chrono::milliseconds>> waited;
  bool stateSignalled = false;  // set by onSleep: the application signalled
  int kills = 0;
  std::vector<double> killTimes;  // wall-clock seconds
  int samples = 0;
  std::optional<std::string> launchError;
  std::vector<std::vector<std::string>> launches;
  std::function<void(FakeMonitorSystem&)> onSleep;
};

}  // namespace veltrix::test
