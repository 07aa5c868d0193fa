/*
 * Puts a finished partial file in its final place, or clears it away. The overwriting path is a
 * plain rename; the other walks through candidate names until one is free. The check for a free
 * name and the move are one system call, so a file created in between is not lost.
 */
#include "downloads/download_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "downloads/download_names.h"

namespace veltrix {
namespace {

// rename() that never replaces: RENAME_NOREPLACE, else (a file system
// without it) a hard link and the partial's removal, which fails the same
// way on an existing target.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> DownloadFiles::finish(const std::filesystem::path& partial,
                                                            const std::filesystem::path& target, bool overwrite,
                                                            std::string* error) {
  if (overwrite) {
    if (::rename(partial.c_str(), target.c_str()) == 0) return target;
  } else {
    const std::string name = target.filename().string();
    for (int n = 0; n < 1000; ++n) {
      const auto candidate = n == 0 ? target : target.parent_path() / DownloadNames::numbered(name, n);
      if (renameNoReplace(partial, candidate) == 0) return candidate;
      // EEXIST alone moves on to the next number; a full disk or a missing folder would fail the
      // same way for each name.
      if (errno != EEXIST) break;
    }
  }
  // The text is taken before discard(), whose system calls may change errno.
  if (error) *error = std::strerror(errno);
  discard(partial);
  return std::nullopt;
}

void DownloadFiles::discard(const std::filesystem::path& partial) {
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  std::filesystem::remove(partial.string() + ".wkdownload", ignored);
}

}  // namespace veltrix
