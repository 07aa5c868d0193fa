/*
 * Turns the managed folder setting's text into a normalized path without looking at the disk.
 */
#include "downloads/download_folder_setting.h"

namespace veltrix {

std::optional<std::filesystem::path> managedDownloadFolder(const std::optional<std::string>& value,
                                                           const std::filesystem::path& home, std::string* problem) {
  if (!value) return std::nullopt;
  std::filesystem::path folder;
  if (value->rfind("~/", 0) == 0 && !home.empty()) {
    // Both characters of "~/" are dropped, because joining a path that starts with a slash would
    // discard `home`. "~/data" becomes `home` plus "data".
    folder = home / value->substr(2);
  } else if (!value->empty() && value->front() == '/') {
    folder = *value;
  } else {
    if (problem) *problem = std::string(kDownloadFolderSetting) + " is not an absolute path; the user is asked";
    return std::nullopt;
  }
  return folder.lexically_normal();
}

}  // namespace veltrix
