#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace veltrix {

// Removes temporary folders that earlier runs or operations left behind.
// Code that makes temporary folders calls request() on the sweep it was
// given with their parent folder and name prefix before it makes a new one;
// the parent may be in either temporary folder (ProcessIdentity::userTemp or
// largeTemp). The shell makes one for the process, so that the once-an-hour
// rule holds across all of them.
//
// Callable from any thread. The lock guards only the table of last sweeps;
// the file work runs on a background thread, so sweeps of different keys may
// run at the same time.
class TempSweep {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Runs a sweep somewhere off the caller's thread.
  using Runner = std::function<void(std::function<void()>)>;

  static constexpr std::chrono::seconds kInterval{3600};

  // The system clock, one low-priority detached thread per sweep.
  TempSweep();
  TempSweep(Clock clock, Runner runner);
  TempSweep(const TempSweep&) = delete;
  TempSweep& operator=(const TempSweep&) = delete;

  // Starts a sweep of `folder` unless one with the same folder and prefix
  // started less than an hour ago; answers whether it started one. The
  // cut-off is the time of this call minus `maxAgeSeconds`. Returns at once;
  // never fails.
  bool request(const std::filesystem::path& folder, const std::string& prefix, double maxAgeSeconds);

  // The sweep itself, on the calling thread: removes, with everything inside,
  // each direct entry of `folder` whose name begins with `prefix`
  // (case-sensitive; "" matches all), that is a directory itself (a symlink
  // is never followed) and whose modification time is strictly earlier than
  // `cutoff`. A folder that cannot be listed is passed over silently; a
  // failed removal is logged at verbose level and the sweep goes on.
  static void sweep(const std::filesystem::path& folder, const std::string& prefix,
                    std::chrono::system_clock::time_point cutoff);

 private:
  Clock clock_;
  Runner runner_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::system_clock::time_point> lastSweep_;
};

}  // namespace veltrix
