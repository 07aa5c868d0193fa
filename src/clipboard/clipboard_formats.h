#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix::clipboard_formats {

// The clipboard targets (X selection targets) of our writes and reads.
inline constexpr std::string_view kMarkerTarget = "com.veltrix.clipboard";
inline constexpr std::string_view kGnomeCopiedFiles = "x-special/gnome-copied-files";
// The same list under the MATE desktop's name: its file manager looks for
// this target alone and keeps Paste greyed out without it.
inline constexpr std::string_view kMateCopiedFiles = "x-special/mate-copied-files";
inline constexpr std::string_view kUriList = "text/uri-list";

// The file: URI of an absolute local path, percent-encoded as GLib does it
// (a space becomes %20). None for a relative path.
std::optional<std::string> fileUri(const std::filesystem::path& path);

// The bytes of both copied-files targets: "copy", then "\n" and a URI for
// each file; no trailing line feed (file managers refuse empty lines). Always "copy", even for a cut: a file
// manager must never move our temporary files away.
std::string gnomeCopiedFiles(const std::vector<std::string>& uris);

// One URI per line, each line ended by CRLF.
std::string uriList(const std::vector<std::string>& uris);

// The local paths of the file: URIs in either target's bytes, in order;
// other schemes, comment lines and URIs that do not convert to a path are
// skipped. Copied-files bytes (either desktop's) that do not begin with a
// "copy" or "cut" line name no files.
std::vector<std::filesystem::path> filePathsFromGnomeCopiedFiles(std::string_view bytes);
std::vector<std::filesystem::path> filePathsFromUriList(std::string_view bytes);

}  // namespace veltrix::clipboard_formats
