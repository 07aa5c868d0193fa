/*
 * Keeps a time-stamped table of reported local files, in which remember() and wasServed() both
 * pass paths through standardize(), so two spellings of one file meet at one key.
 */
#include "clipboard/served_paths.h"

#include <filesystem>
#include <system_error>

namespace veltrix {

ServedPaths::ServedPaths(Clock clock) : clock_(std::move(clock)) {}

std::string ServedPaths::standardize(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // Normalizing keeps a final slash: "/tmp/a/../b/" gives "/tmp/b/", which the loop cuts to
  // "/tmp/b", while the root "/" stays.
  std::string out = absolute.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void ServedPaths::remember(const nlohmann::json& externalFiles) {
  if (!externalFiles.is_array() || externalFiles.empty()) return;
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // Runs before the size check in the loop, so that expired paths make room for new ones.
  std::erase_if(served_, [&](const auto& entry) { return now - entry.second >= kLifetime; });
  for (const auto& entry : externalFiles) {
    if (served_.size() >= kMaxEntries) continue;
    if (!entry.is_object()) continue;
    auto isDirectory = entry.find("isDirectory");
    if (isDirectory != entry.end() && isDirectory->is_boolean() && isDirectory->get<bool>()) continue;
    auto localPath = entry.find("localPath");
    if (localPath == entry.end() || !localPath->is_string() || localPath->get_ref<const std::string&>().empty()) {
      continue;
    }
    served_[standardize(localPath->get<std::string>())] = now;
  }
}

bool ServedPaths::wasServed(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = served_.find(standardize(path));
  // Only remember() erases, so an expired entry can still be found here and its age must be
  // tested.
  return it != served_.end() && clock_() - it->second < kLifetime;
}

}  // namespace veltrix
