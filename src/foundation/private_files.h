#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// Creates `folder` and every missing parent, each new one with mode 0700.
// Folders that already exist keep their mode. Returns false when the folder
// does not exist as a directory afterwards.
bool createPrivateDirectories(const std::filesystem::path& folder);

// Creates `folder` like createPrivateDirectories() and then checks that it is
// safe to keep private files in: a real directory (not a symlink) owned by the
// effective user. On failure returns none and, when `problem` is given, says
// why in a sentence fit for the log.
std::optional<std::filesystem::path> preparePrivateFolder(const std::filesystem::path& folder,
                                                          std::string* problem = nullptr);

// Replaces the file at `path` with `bytes`: they are written to a temporary
// file ".<name>.XXXXXX" created with mode 0600 in the same folder, synced to
// disk and renamed over the target, so a reader sees the old or the new file
// whole, never a mix. The result has mode `mode` (0600 unless asked
// otherwise). Returns false, leaving the old file as it was, when any step
// fails. The folder must exist.
//
// The writer holds an exclusive lock (flock) on its temporary file from just
// after it is made until it has been renamed or deleted, so that
// removeInterruptedReplacements() tells a writer's file from a dead one's.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Writes all of `bytes` to `fd`, again after a short write or EINTR. False
// when a write fails, with errno saying why (ENOSPC when the file system
// takes nothing more without saying so).
bool writeAll(int fd, std::string_view bytes);

// Removes from `folder` the temporary files of replaceFileAtomically() calls
// that never ended (their process was killed or crashed): regular files of
// ours named ".<name>.XXXXXX" that no live writer holds, never through a
// symbolic link. It goes by their names, so it is only for folders of our
// own (the data folder), not the user's. Answers how many were removed.
// Blocking file work; any thread.
std::size_t removeInterruptedReplacements(const std::filesystem::path& folder);

}  // namespace veltrix
