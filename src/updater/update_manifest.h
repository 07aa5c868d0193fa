#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The release feed's pure rules: versions, the manifest, download folder
// names and file hashes. No state; callable from any thread.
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

// Integers separated by "."; empty pieces are dropped ("1..2" reads 1.2).
// None when a piece is not a signed 64-bit decimal or there is no piece.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

// Whether `candidate` is a later version than `current`; missing positions
// count as 0, and a text that does not parse is never newer nor older.
bool isNewer(std::string_view candidate, std::string_view current);

// 16 lower-case hex digits naming the download folder of one URL; URLs that
// differ only in letter case share it.
std::string sourceKey(std::string_view url);

// SHA-256 of a whole file as 64 lower-case hex digits; none when it cannot
// be read. Reads the whole file: never call it on the main thread.
std::optional<std::string> sha256Hex(const std::filesystem::path& file);

// Removes the regular files of `folder` last modified over an hour before
// `now`, except those in `keep`; sub-folders stay. Failures are ignored.
void removeSupersededDownloads(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& keep,
                               std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace veltrix::updater
