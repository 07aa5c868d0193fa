#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltrix {

// The end of a download on the disk. Callable from any thread; each call
// touches only the paths it is given.
class DownloadFiles {
 public:
  // Moves the finished `partial` to `target`. With `overwrite` (the user
  // chose to replace the file there) it replaces what is there; otherwise a
  // file that appeared at `target` meanwhile is kept, and the download goes
  // to the first free numbered name beside it ("report (1).csv"). Answers
  // the path it went to, or none with `error` set (the partial file is then
  // removed).
  static std::optional<std::filesystem::path> finish(const std::filesystem::path& partial,
                                                      const std::filesystem::path& target, bool overwrite,
                                                      std::string* error);

  // Removes what an unfinished download left: `partial` and the engine's
  // own intermediate file beside it ("<partial>.wkdownload"). Missing files
  // are no fault.
  static void discard(const std::filesystem::path& partial);
};

}  // namespace veltrix
