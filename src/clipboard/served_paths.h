#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrix {

// The local files that clipboard reads reported, so that the file route
// serves those files and no others. A path counts for an hour after the
// latest read that reported it; at most kMaxEntries paths are kept.
//
// Paths are compared in their standardized form: absolute (a relative path
// is taken against the current folder), "." and ".." resolved lexically, no
// trailing "/"; symbolic links are not resolved. Every method may be called
// from any thread; the lock is held for each whole call.
class ServedPaths {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kMaxEntries = 100'000;
  static constexpr std::chrono::seconds kLifetime{3600};

  explicit ServedPaths(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Adds or refreshes the "localPath" of every entry of a read's
  // "externalFiles" that is not a folder, after dropping expired paths; a
  // full table takes no new path and refreshes none.
  void remember(const nlohmann::json& externalFiles);

  // Whether a read reported `path` within the last hour.
  bool wasServed(const std::string& path);

  static std::string standardize(const std::string& path);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> served_;
};

}  // namespace veltrix
