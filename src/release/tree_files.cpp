/*
 * Unpacks archive entries into a tree and removes trees, working from open folder descriptors one
 * path component at a time. For each entry, begin finds or makes the parent folders and creates
 * the entry; a file then stays open in file_ while data writes to it, until end closes it. The
 * first failure is kept with its errno, which the update helper uses to tell a disk problem from a
 * bad archive.
 */
#include "release/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace veltrix::release {

void Fd::reset(int fd) {
  // The old descriptor is closed first, so the new one must not be the one already held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd openFolderAt(int dirFd, const std::string& name) {
  return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool removeTreeAt(int dirFd, const std::string& name, std::optional<uid_t> owner) {
  Fd folder = openFolderAt(dirFd, name);
  if (!folder) {
    // A name that is already gone counts as removed, here and in the checks below.
    if (errno == ENOENT) return true;
    // Not a folder (ENOTDIR, or ELOOP for a link): the entry itself goes.
    if (owner) return false;
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return false;
  if (owner && info.st_uid != *owner) return false;
  // Names are collected before anything is removed, so the listing is not read while its folder
  // changes.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so it gets a duplicate; folder is still needed
    // for the removals.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) return false;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string entryName = entry->d_name;
      if (entryName != "." && entryName != "..") names.push_back(entryName);
    }
    ::closedir(listing);
  }
  bool whole = true;
  for (const auto& entryName : names) {
    if (::unlinkat(folder.get(), entryName.c_str(), 0) == 0 || errno == ENOENT) continue;
    // unlinkat without AT_REMOVEDIR reports a folder as EISDIR on Linux and as EPERM under POSIX.
    if (errno == EISDIR || errno == EPERM) {
      // The call stands left of the && so that it still runs after an earlier entry has failed.
      whole = removeTreeAt(folder.get(), entryName) && whole;
    } else {
      whole = false;
    }
  }
  // Removes the folder that was emptied; a folder put in its place meanwhile
  // goes only when it is empty too.
  return whole && (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool TreeUnpacker::fail(const std::string& what) {
  // Later failures do not replace the first reason.
  if (error_.empty()) {
    errorNumber_ = errno;
    error_ = what + ": " + std::strerror(errno);
  }
  return false;
}

Fd TreeUnpacker::parentOf(const std::string& name, std::string& leaf) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string piece = name.substr(start, slash - start);
    // Empty and "." pieces are dropped: "top/./bin//run" gives top, bin and run, so the leaf is
    // run. ".." is not handled here; the archive checker refuses it beforehand.
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    start = slash + 1;
  }
  if (pieces.empty()) {
    errno = EINVAL;
    return Fd();
  }
  leaf = pieces.back();
  pieces.pop_back();
  // Walks on a duplicate, so that closing each step leaves the caller's root descriptor open.
  Fd current(::dup(rootFd_));
  for (const auto& piece : pieces) {
    Fd next = openFolderAt(current.get(), piece);
    if (!next && errno == ENOENT) {
      // EEXIST means the folder appeared since the failed open; opening it again still refuses a
      // link.
      if (::mkdirat(current.get(), piece.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
      next = openFolderAt(current.get(), piece);
    }
    if (!next) return Fd();
    current = std::move(next);
  }
  return current;
}

bool TreeUnpacker::begin(const ArchiveEntry& entry) {
  std::string leaf;
  Fd parent = parentOf(entry.name, leaf);
  if (!parent) return fail("cannot make the folders of " + entry.name);
  switch (entry.kind) {
    case ArchiveEntry::Kind::folder: {
      if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot make " + entry.name);
      // What stands there must be a folder, not a link or a file.
      if (!openFolderAt(parent.get(), leaf)) return fail("cannot open " + entry.name);
      return true;
    }
    case ArchiveEntry::Kind::link:
      if (::symlinkat(entry.link.c_str(), parent.get(), leaf.c_str()) != 0) return fail("cannot link " + entry.name);
      return true;
    case ArchiveEntry::Kind::file: {
      // Only the execute bits matter: 0700 becomes 0755 and 0640 becomes 0644.
      const mode_t mode = (entry.mode & 0111) != 0 ? 0755 : 0644;
      file_ = Fd(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!file_) return fail("cannot write " + entry.name);
      // Whatever the umask left out.
      if (::fchmod(file_.get(), mode) != 0) return fail("cannot set the mode of " + entry.name);
      return true;
    }
  }
  return false;
}

bool TreeUnpacker::data(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing sets no errno, so it is reported as a full disk rather than retried
    // forever.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return fail("cannot write a file");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TreeUnpacker::end() {
  // Some file systems say only at close that the bytes did not fit.
  if (file_ && ::close(file_.release()) != 0 && errno != EINTR) return fail("cannot write a file");
  return true;
}

}  // namespace veltrix::release
