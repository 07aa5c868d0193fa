/*
 * Finds out by trying whether a folder takes new files. The helpers hand back an errno, 0 for
 * success, and FolderProblem::fromError() sorts it into a kind while keeping the number for
 * reason(). The folder is made, the mount's flags are read, then a trial block is written; the
 * first problem found is the answer.
 */
#include "foundation/folder_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/private_files.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

// Makes `folder` and its missing parents (0700); the errno of the first
// step that failed, 0 when the folder is there.
int makeFolder(const fs::path& folder) {
  // Filled from the deepest path up and made in reverse: for /a/b/c with only /a there, it holds
  // /a/b/c and /a/b, and /a/b is made first.
  std::vector<fs::path> missing;
  fs::path current = folder;
  struct stat info {};
  while (!current.empty() && ::stat(current.c_str(), &info) != 0) {
    if (errno != ENOENT) return errno;
    missing.push_back(current);
    const fs::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  // With nothing missing, `info` describes `folder` itself.
  if (missing.empty() && !S_ISDIR(info.st_mode)) return ENOTDIR;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST covers another process making the same folder after the walk.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

int writeOneBlock(int fd) {
  static constexpr char kBlock[4096] = {};
  return writeAll(fd, std::string_view(kBlock, sizeof kBlock)) ? 0 : errno;
}

}  // namespace

FolderProblem FolderProblem::fromError(int error) {
  FolderProblem problem;
  problem.error = error;
  switch (error) {
    case EROFS: problem.kind = Kind::readOnly; break;
    case ENOSPC:
    case EDQUOT: problem.kind = Kind::noSpace; break;
    case EACCES:
    case EPERM: problem.kind = Kind::permission; break;
    default: problem.kind = Kind::other; break;
  }
  return problem;
}

std::string FolderProblem::reason() const {
  switch (kind) {
    case Kind::readOnly: return "read-only file system";
    case Kind::noSpace: return "no space left";
    case Kind::permission: return "no permission";
    case Kind::other: break;
  }
  return std::strerror(error);
}

std::optional<FolderProblem> checkFolderWritable(const fs::path& folder) {
  if (const int error = makeFolder(folder); error != 0) return FolderProblem::fromError(error);
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
    return FolderProblem::fromError(EROFS);
  }
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::string named;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    named = (folder / ".write-check.XXXXXX").string();
    // mkostemp() writes the chosen name into `named`, which unlink() needs below; it stays empty
    // for a nameless file, which vanishes with its descriptor.
    fd = ::mkostemp(named.data(), O_CLOEXEC);
  }
  if (fd < 0) return FolderProblem::fromError(errno);
  const int error = writeOneBlock(fd);
  ::close(fd);
  if (!named.empty()) ::unlink(named.c_str());
  if (error != 0) return FolderProblem::fromError(error);
  return std::nullopt;
}

}  // namespace veltrix
