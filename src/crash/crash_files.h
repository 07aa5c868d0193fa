#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix::crash_files {

// Small file helpers of the crash monitor. None of them throws or logs.

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read(const std::filesystem::path& path);

// A plain write: creates or truncates the file (mode 0600) and writes `data`.
bool write(const std::filesystem::path& path, std::string_view data);

// Writes through a temporary file in the same folder, then renames it into
// place, so a reader sees the old content or the new one, never a mix.
bool writeAtomically(const std::filesystem::path& path, std::string_view data);

}  // namespace veltrix::crash_files
