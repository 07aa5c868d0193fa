#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltrix {

// The managed setting that saves every download into one folder without
// asking where: an absolute path. Not set: the user is asked each time.
constexpr const char* kDownloadFolderSetting = "DownloadFolder";

// The folder the setting's value names: an absolute path, or one that begins
// with "~/" (the user's home, `home`). Anything else, an empty value
// included, names none, and a value that was given sets `problem` to words
// for the log: the user is then asked as if it were not set.
std::optional<std::filesystem::path> managedDownloadFolder(const std::optional<std::string>& value,
                                                           const std::filesystem::path& home,
                                                           std::string* problem = nullptr);

}  // namespace veltrix
