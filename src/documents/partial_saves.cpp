/*
 * Keeps a locked record file on disk for a partial file while it is being written, and cleans up
 * after processes that died. record() creates, locks and syncs the record, madeFile() appends the
 * identity of the partial file, and destroying the Record unlinks it. sweep() walks the same
 * folder, takes the records whose lock is free, and passes their text through parse() to
 * removePartial(). The flock is what processes share: the kernel releases it when its holder dies,
 * and that marks a record as abandoned.
 */
#include "documents/partial_saves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "foundation/log.h"
#include "foundation/private_files.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordSuffix = ".rec";
constexpr std::string_view kPartialSuffix = ".qvldnld";
constexpr std::size_t kMaxRecordSize = 64 * 1024;

// Makes a new directory entry durable, since fsync on a file does not cover its name in the
// folder. Failures are ignored.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A record's text: the partial file's path and a NUL (a path holds none),
// then "<device> <inode>\n" once the file was made. A record cut short by a
// kill has no path, or no inode.
struct RecordText {
  std::optional<std::string> path;
  std::optional<std::pair<dev_t, ino_t>> inode;
};

// Keeps only what is complete. The path "/d/a.qvldnld", a NUL and "2049 131\n" give that path,
// device 2049 and inode 131. If a kill left "2049 13" without the newline, the inode stays unset,
// because 13 would name another file.
RecordText parse(std::string_view text) {
  RecordText record;
  const std::size_t end = text.find('\0');
  if (end == std::string_view::npos) return record;
  record.path = std::string(text.substr(0, end));
  std::string_view rest = text.substr(end + 1);
  if (!rest.ends_with('\n')) return record;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const char* first = rest.data();
  const char* last = rest.data() + rest.size() - 1;
  auto [p, ec] = std::from_chars(first, last, device);
  if (ec != std::errc() || p == last || *p != ' ') return record;
  auto [q, ec2] = std::from_chars(p + 1, last, inode);
  if (ec2 != std::errc() || q != last) return record;
  record.inode = std::make_pair(static_cast<dev_t>(device), static_cast<ino_t>(inode));
  return record;
}

std::optional<std::string> readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecordSize) return std::nullopt;
  }
}

enum class Removal { removed, absent, notOurs, failed };

// Removes the partial file at `path` when it is still the one its record
// describes; never follows a symbolic link at its name.
Removal removePartial(const std::string& path, const std::optional<std::pair<dev_t, ino_t>>& inode) {
  const fs::path file(path);
  const std::string name = file.filename().string();
  // The path was read back from disk, so it is checked before use: a relative path, another
  // suffix, or a name that is nothing but the suffix is left alone.
  if (!file.is_absolute() || !name.ends_with(kPartialSuffix) || name.size() == kPartialSuffix.size()) {
    Log().warning("Left " + path + " alone: it is not the partial file of a save");
    return Removal::notOurs;
  }
  // The check and the unlink below both go through this descriptor, so they act in the same folder
  // even if its path is renamed in between.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Removal::absent;
    Log().warning("Partial file " + path + " not removed: " + std::strerror(errno));
    return Removal::failed;
  }
  struct stat st {};
  Removal result = Removal::removed;
  int error = 0;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    result = error == ENOENT ? Removal::absent : Removal::failed;
  } else {
    // With a recorded inode, device and inode must match, whatever the size. Without one, only an
    // empty file qualifies, so a file that holds data is not deleted on the strength of its name.
    const bool ours = S_ISREG(st.st_mode) &&
                      (inode ? st.st_dev == inode->first && st.st_ino == inode->second
                             : st.st_size == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1);
    if (!ours) {
      Log().warning("Left " + path + " alone: it is no longer the partial file of an interrupted save");
      result = Removal::notOurs;
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
      error = errno;
      result = error == ENOENT ? Removal::absent : Removal::failed;
    }
  }
  if (result == Removal::failed) Log().warning("Partial file " + path + " not removed: " + std::strerror(error));
  if (result == Removal::removed) Log().info("Removed the partial file of an interrupted save: " + path);
  ::close(folder);
  return result;
}

}  // namespace

PartialSaves::Record::~Record() {
  ::unlink(file_.c_str());  // while still locked: no sweep reads it half gone
  ::close(fd_);
}

void PartialSaves::Record::madeFile(dev_t device, ino_t inode) {
  const std::string line =
      std::to_string(static_cast<unsigned long long>(device)) + ' ' +
      std::to_string(static_cast<unsigned long long>(inode)) + '\n';
  if (writeAll(fd_, line)) ::fdatasync(fd_);
}

std::unique_ptr<PartialSaves::Record> PartialSaves::record(const std::string& partialPath,
                                                           const std::string& name) const {
  const fs::path file = folder_ / (name + std::string(kRecordSuffix));
  const auto fail = [&](int fd, const char* step) -> std::unique_ptr<Record> {
    // Saved first, because logging may change errno. The unlink below needs a valid fd: when
    // open() fails because the name exists, that file was not made here and must stay.
    const int error = errno;
    Log().warning("Partial file " + partialPath + " not on record (" + step + " " + file.string() +
                  ": " + std::strerror(error) + "); it stays if the application ends during the save");
    if (fd >= 0) {
      ::unlink(file.c_str());
      ::close(fd);
    }
    return nullptr;
  };
  if (!createPrivateDirectories(folder_)) return fail(-1, "cannot create the folder of");
  // O_CLOEXEC matters for the lock too: a flock lasts until every copy of the descriptor is
  // closed, so a program started meanwhile could keep it held.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fd, "cannot create");
  // Locked before anything is in it, so that a sweep never takes it for the
  // record of a dead save.
  if (::flock(fd, LOCK_EX) != 0) return fail(fd, "cannot lock");
  std::string text = partialPath;
  text.push_back('\0');
  if (!writeAll(fd, text) || ::fsync(fd) != 0) return fail(fd, "cannot write");
  syncFolder(folder_);
  return std::unique_ptr<Record>(new Record(fd, file));
}

std::size_t PartialSaves::sweep() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return 0;
  const int dirFd = ::dirfd(dir);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.ends_with(kRecordSuffix) || name.starts_with('.')) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name; O_NOFOLLOW makes it fail on a
    // symbolic link.
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // The owner may unlink its record between the openat() and the flock(). The lock is then won
    // on a file that has lost its name, so the locked file is compared with what the name stands
    // for now.
    struct stat held {};
    struct stat named {};
    // A record another process holds belongs to a save still under way.
    const bool dead = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                      ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode) &&
                      held.st_uid == ::geteuid();
    if (dead) {
      bool drop = true;
      if (const auto text = readAll(fd)) {
        const RecordText record = parse(*text);
        if (record.path) {
          const Removal removal = removePartial(*record.path, record.inode);
          removed += removal == Removal::removed ? 1 : 0;
          // Only a failed removal keeps the record, so that a later sweep can try again.
          drop = removal != Removal::failed;
        }
      }
      if (drop) ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace veltrix
