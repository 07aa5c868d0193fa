#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The release feed's pure rules: the manifest and download folder names
// (versions and hashes: release/). No state; callable from any thread.
namespace veltrix::updater {

// The feed's manifest. A key holding null counts as absent; a key holding
// anything but a string or null makes the whole document fail to decode.
struct LatestInfo {
  std::optional<std::string> latestVersion;
  std::optional<std::string> latestUrl;
  std::optional<std::string> sha256;
};

// None (with `error` saying why) when `body` is not a JSON object of that
// shape.
std::optional<LatestInfo> decodeLatestInfo(std::string_view body, std::string* error = nullptr);

// 16 lower-case hex digits naming the download folder of one URL; URLs that
// differ only in letter case share it.
std::string sourceKey(std::string_view url);

// Removes the regular files of `folder` last modified over an hour before
// `now`, except those in `keep`; sub-folders stay. Failures are ignored.
void removeSupersededDownloads(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& keep,
                               std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace veltrix::updater
