#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard/clipboard.h"

namespace veltrix {

// What the clipboard holds, as far as we care: our marker's bytes, and the
// local files of its file: URIs.
struct ClipboardContent {
  std::optional<std::string> marker;  // only bytes that decode as a marker
  std::vector<std::filesystem::path> files;
};

// Describes the clipboard for the add-in and the page: our own content (the
// marker's operation and the page's opaque text), external files and
// folders (walked in depth), or nothing of interest.
namespace ClipboardReader {

// The most entries one snapshot lists: the most paths the file route keeps.
inline constexpr std::size_t kMaxEntries = 100'000;

// Reads the marker and, when `withFiles` and there is no marker that decodes, the file
// URIs of "x-special/gnome-copied-files", else of "text/uri-list". Starts on
// the main thread and calls `done` there.
void readContent(const std::shared_ptr<Clipboard>& clipboard, bool withFiles,
                 std::function<void(ClipboardContent)> done);

// "internal" (our marker), "external" (at least one local file) or "none".
std::string origin(const ClipboardContent& content);

// The snapshot of `content`: {"origin": "internal", "operation",
// "internalJson"} for a marker that decodes, {"origin": "external",
// "externalFiles": [...]} when it names local files, else {"origin":
// "none"}. Walks folders on the calling thread (never the main thread: it
// may take long), following no symbolic link below the clipboard's own
// items, leaving out hidden entries (dot files and those a ".hidden" file
// names), and stopping at kMaxEntries entries.
nlohmann::json snapshot(const ClipboardContent& content);

}  // namespace ClipboardReader
}  // namespace veltrix
