#include "foundation/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {
namespace fs = std::filesystem;

namespace {

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ".<name>.XXXXXX", the X from mkostemp's alphabet.
bool isReplacementName(std::string_view name) {
  constexpr std::size_t kSuffix = 6;
  if (name.size() < 1 + 1 + 1 + kSuffix || name[0] != '.' || name[name.size() - kSuffix - 1] != '.') return false;
  for (char c : name.substr(name.size() - kSuffix)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Makes the temporary file of a replacement and takes its lock. A sweep may
// have taken a file between its making and the lock for a dead writer's and
// deleted it (it deletes only while it holds the lock): then another is made.
int makeLockedTemporary(const fs::path& path, std::vector<char>& name) {
  const std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  for (int attempt = 0; attempt < 3; ++attempt) {
    name.assign(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // A file system without flock still gets its file written; it just
    // cannot be told from a dead writer's.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

bool createPrivateDirectories(const fs::path& folder) {
  if (folder.empty()) return false;
  if (isDirectory(folder)) return true;
  fs::path current;
  for (const auto& part : folder.lexically_normal()) {
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return isDirectory(folder);
}

std::optional<fs::path> preparePrivateFolder(const fs::path& folder, std::string* problem) {
  auto fail = [&](std::string why) -> std::optional<fs::path> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  if (!createPrivateDirectories(folder)) {
    return fail("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return fail("cannot inspect " + folder.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(folder.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return fail(folder.string() + " belongs to user id " + std::to_string(st.st_uid) + ", not to us");
  }
  return folder;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool replaceFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (path.filename().empty()) return false;
  // A hidden name in the target's folder, so the rename never crosses file
  // systems; mkostemp creates it with mode 0600.
  std::vector<char> name;
  const int fd = makeLockedTemporary(path, name);
  if (fd < 0) return false;

  bool ok = writeAll(fd, bytes);
  if (ok && mode != 0600 && ::fchmod(fd, mode) != 0) ok = false;
  if (ok && ::fsync(fd) != 0) ok = false;
  // Renamed or deleted before the lock goes with the close.
  if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  ::close(fd);  // synchronised already: a late error of the close says nothing new
  return ok;
}

std::size_t removeInterruptedReplacements(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dirFd = ::dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isReplacementName(entry->d_name)) continue;
    struct stat named {};
    if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != ::geteuid()) {
      continue;
    }
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat still {};
    // The lock first, then the name checked again: a writer that finished
    // meanwhile has renamed its file away, and the name may have come to a
    // new writer's file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && sameFile(held, named) &&
        ::fstatat(dirFd, entry->d_name, &still, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(still, held) &&
        ::unlinkat(dirFd, entry->d_name, 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace veltrix
