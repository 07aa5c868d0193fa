#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// The names a download is saved under. A name that a server or a page
// suggests is an attacker's: it may carry a path, control characters,
// direction overrides that disguise its extension, or thousands of bytes.
// Pure functions; callable from any thread.
class DownloadNames {
 public:
  // The longest name, in UTF-8 bytes, that plainName() answers: room is left
  // for a number (" (999)") and the partial file's suffixes within the file
  // system's 255 bytes.
  static constexpr std::size_t kMaxNameBytes = 200;

  // One plain file name from `suggested`: its last path component ("/" and
  // "\" separate), invalid UTF-8 replaced, control characters and direction
  // marks removed, leading dots and spaces and trailing dots and spaces
  // trimmed, shortened before its extension to kMaxNameBytes on a character
  // boundary. `fallback` when nothing is left.
  static std::string plainName(std::string_view suggested, std::string_view fallback = "download");

  // "report.csv" with number 1 is "report (1).csv"; "archive" is "archive (1)";
  // ".profile" keeps its leading dot in the stem.
  static std::string numbered(const std::string& name, int number);

  // The partial file of `target`, beside it: "<name>.part", or
  // "<name>.<n>.part" for the first n from 1 whose file does not exist.
  static std::filesystem::path partialFor(const std::filesystem::path& target,
                                          const std::function<bool(const std::filesystem::path&)>& exists);

  // `name` in `folder`, else its first numbered form, whose file does not
  // exist; none after 999 tries.
  static std::optional<std::filesystem::path> freeTarget(
      const std::filesystem::path& folder, const std::string& name,
      const std::function<bool(const std::filesystem::path&)>& exists);
};

}  // namespace veltrix
