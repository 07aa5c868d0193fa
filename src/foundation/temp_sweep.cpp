#include "foundation/temp_sweep.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "foundation/log.h"
#include "foundation/signal_stack.h"
#include "foundation/thread_name.h"

namespace veltrix {
namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

void runInBackground(std::function<void()> work) {
  std::thread([work = std::move(work)] {
    nameThisThread("temp-sweep");
    ScopedSignalStack signalStack;
    // Lowest priority for this thread only (Linux applies the nice value to
    // the calling thread); the sweep is never urgent.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    try {
      work();
    } catch (...) {
      // Nothing in a sweep may take the process down.
    }
  }).detach();
}

}  // namespace

TempSweep::TempSweep() : TempSweep([] { return std::chrono::system_clock::now(); }, runInBackground) {}

TempSweep::TempSweep(Clock clock, Runner runner) : clock_(std::move(clock)), runner_(std::move(runner)) {}

bool TempSweep::request(const fs::path& folder, const std::string& prefix, double maxAgeSeconds) {
  const std::string key = folder.string() + "|" + prefix;
  const SystemTime now = clock_();
  {
    std::lock_guard lock(mutex_);
    auto it = lastSweep_.find(key);
    if (it != lastSweep_.end() && now - it->second < kInterval) return false;
    lastSweep_[key] = now;
  }
  const auto maxAge = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(maxAgeSeconds));
  runner_([folder, prefix, cutoff = now - maxAge] { sweep(folder, prefix, cutoff); });
  return true;
}

void TempSweep::sweep(const fs::path& folder, const std::string& prefix, SystemTime cutoff) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (!name.starts_with(prefix)) continue;
    // The link itself, not its target: a symlink to a folder is not a folder
    // here, so the sweep never reaches through a link.
    std::error_code statusError;
    if (!fs::is_directory(it->symlink_status(statusError)) || statusError) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const SystemTime modified{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (modified >= cutoff) continue;
    std::error_code removeError;
    fs::remove_all(entry, removeError);
    if (removeError) {
      Log().verbose("Stale folder " + name + " not removed: " + removeError.message());
    }
  }
}

}  // namespace veltrix
