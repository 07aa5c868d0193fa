/*
 * Streams a download into a hidden temporary file and moves it to the destination by rename. A
 * caller runs create(), then write() as often as needed, then commit() once; unless commit()
 * succeeds, the destructor unlinks the temporary file. Creating, renaming and unlinking it go
 * through one folder descriptor, which the shared DownloadFolder keeps open, so these steps act in
 * the same folder even if its path changes meaning meanwhile. `fd_`, `committed_` and `folder_`
 * together tell discard() what is left to clean up.
 */
#include "net/download_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "foundation/log.h"
#include "foundation/text.h"

namespace veltrix::net {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::uint64_t kFlushStep = 2 * 1024 * 1024;

// One generator per thread needs no lock. Each digit takes the low four bits and shifts them out,
// so the 12 digits use 48 of the 64 bits.
std::string randomTag() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = generator();
  std::string tag;
  for (int i = 0; i < 12; ++i, bits >>= 4) tag += kHex[bits & 0xf];
  return tag;
}

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Leaves -1 behind, so a second call does nothing and cannot close a descriptor number that has
// been reused since.
void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string hiddenSiblingName(const std::string& name, const std::string& tag, const std::string& suffix) {
  // The 2 is for the two dots. With a 12-character tag and ".part", the name keeps up to 255 - 2 -
  // 12 - 5 = 236 bytes. The subtraction is unsigned, so tag and suffix together must not exceed
  // 253 bytes.
  const std::size_t room = kNameMax - 2 - tag.size() - suffix.size();
  // Never end inside a UTF-8 sequence: the rest of the name may be shown.
  const std::string base = name.substr(0, text::utf8PrefixLength(name, room));
  return "." + base + "." + tag + suffix;
}

std::shared_ptr<const DownloadFolder> DownloadFolder::open(const fs::path& path, std::string* problem) {
  // A bare file name has an empty parent path, meaning the current folder; ::open() would fail on
  // an empty string.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *problem = errnoText("cannot open the destination's folder");
    return nullptr;
  }
  return std::shared_ptr<const DownloadFolder>(new DownloadFolder(path, fd));
}

std::shared_ptr<const DownloadFolder> DownloadFolder::openBelow(const std::shared_ptr<const DownloadFolder>& base,
                                                                const fs::path& relative, std::string* problem) {
  // When `relative` is empty or just ".", nothing is opened and the caller gets `base` itself
  // back.
  std::shared_ptr<const DownloadFolder> folder = base;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // An absolute path yields "/" as its first part, and openat() would ignore the base folder for
    // it.
    if (name == ".." || name == "/") {
      *problem = "the destination's folder leads outside " + base->path().string();
      return nullptr;
    }
    const int fd = ::openat(folder->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      *problem = errnoText("cannot open the destination's folder");
      return nullptr;
    }
    folder = std::shared_ptr<const DownloadFolder>(new DownloadFolder(folder->path() / name, fd));
  }
  return folder;
}

DownloadFolder::~DownloadFolder() { ::close(fd_); }

// For folder "/a/b", "/a/b/c" passes; "/a/bc/d" fails the separator check and "/a/b/c/d" has a
// further slash. Paths are not normalised: a folder opened as "/a/b/" does not hold "/a/b/c", and
// create() then opens the parent anew.
bool DownloadFolder::holds(const fs::path& destination) const {
  const std::string& folder = path_.native();
  const std::string& file = destination.native();
  const std::size_t start = folder.empty() ? 0 : folder.size() + 1;
  if (!folder.empty() && (file.size() <= start || file.compare(0, folder.size(), folder) != 0 ||
                          file[folder.size()] != '/')) {
    return false;
  }
  return start < file.size() && file.find('/', start) == std::string::npos;
}

std::unique_ptr<DownloadFile> DownloadFile::create(const fs::path& destination, std::string* problem) {
  return create(destination, nullptr, problem);
}

std::unique_ptr<DownloadFile> DownloadFile::create(const fs::path& destination,
                                                   std::shared_ptr<const DownloadFolder> folder,
                                                   std::string* problem) {
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == "..") {
    *problem = "the destination names no file";
    return nullptr;
  }
  // A folder opened for another place is not this destination's.
  if (!folder || !folder->holds(destination)) {
    folder = DownloadFolder::open(destination.parent_path(), problem);
    if (!folder) return nullptr;
  }
  // A clash with an existing name is retried under another; O_EXCL with
  // O_NOFOLLOW refuses a symlink planted under the chosen name.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temporary = hiddenSiblingName(name, randomTag(), ".part");
    int fd = ::openat(folder->fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return std::unique_ptr<DownloadFile>(new DownloadFile(destination, std::move(folder), fd, std::move(temporary)));
    }
    // Only a name clash is worth another tag. Leaving the loop at once keeps errno for the message
    // below.
    if (errno != EEXIST) break;
  }
  *problem = errnoText("cannot create a file in the destination's folder");
  return nullptr;
}

DownloadFile::DownloadFile(fs::path destination, std::shared_ptr<const DownloadFolder> folder, int fd,
                           std::string temporaryName)
    : destination_(std::move(destination)),
      folder_(std::move(folder)),
      fd_(fd),
      temporaryName_(std::move(temporaryName)) {}

DownloadFile::~DownloadFile() { discard(); }

// The unlink needs the folder's descriptor, so `folder_` is released last. Setting `committed_`
// makes a repeated call harmless, and after a successful commit() nothing is unlinked.
void DownloadFile::discard() {
  closeQuietly(fd_);
  if (!committed_ && folder_ && !temporaryName_.empty()) ::unlinkat(folderFd(), temporaryName_.c_str(), 0);
  committed_ = true;
  folder_.reset();
}

fs::path DownloadFile::temporaryPath() const { return destination_.parent_path() / temporaryName_; }

bool DownloadFile::write(const char* data, std::size_t size, std::string* problem) {
  while (size > 0) {
    // write() may take only part of the data, so the loop advances by what was accepted and goes
    // on with the rest.
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      *problem = errnoText("cannot write the downloaded file");
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    written_ += static_cast<std::uint64_t>(written);
  }
  // Start the disk writing what has arrived so far, without waiting for it:
  // the fsync in commit() then has little left to do, instead of the whole
  // file at once.
  if (written_ - flushed_ >= kFlushStep) {
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    // Moves on whatever the call above returned, since it is only a head start and commit() relies
    // on fsync. A first write of 3 MiB passes the 2 MiB step and hands over all 3 MiB.
    flushed_ = written_;
  }
  return true;
}

bool DownloadFile::commit(std::string* problem, bool sync) {
  // The data must reach the disk before the rename, or a crash could leave the destination's name
  // on incomplete contents.
  if (sync && ::fsync(fd_) != 0) {
    *problem = errnoText("cannot sync the downloaded file");
    return false;
  }
  // `fd_` becomes -1 before the result is known, so discard() does not close the number again if
  // close() reports an error.
  if (::close(std::exchange(fd_, -1)) != 0) {
    *problem = errnoText("cannot close the downloaded file");
    return false;
  }
  const std::string name = destination_.filename().string();
  const int folder = folderFd();
  // rename() replaces a file or a symlink (the link, never its target) but
  // not a folder, which it refuses with EISDIR: only then does the folder go
  // aside first, so that it is still there if the rename fails.
  std::string aside;
  bool placed = ::renameat(folder, temporaryName_.c_str(), folder, name.c_str()) == 0;
  if (!placed && errno == EISDIR) {
    for (int attempt = 0; attempt < 16 && aside.empty(); ++attempt) {
      std::string candidate = hiddenSiblingName(name, randomTag(), ".old");
      // RENAME_NOREPLACE turns a clash with an existing name into EEXIST, which gets a new tag;
      // another error ends the attempts.
      if (::renameat2(folder, name.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0) {
        aside = candidate;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (aside.empty()) {
      *problem = errnoText("cannot move the folder at the destination aside");
      return false;
    }
    placed = ::renameat(folder, temporaryName_.c_str(), folder, name.c_str()) == 0;
  }
  if (!placed) {
    *problem = errnoText("cannot put the downloaded file in place");
    // The message is built first because this call may change errno. RENAME_NOREPLACE keeps the
    // folder from overwriting something that took the name meanwhile.
    if (!aside.empty()) ::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    return false;
  }
  // From here the temporary name is gone, so discard() must not try to unlink it.
  committed_ = true;
  // The rename itself must survive a crash too.
  if (sync) ::fsync(folder);
  // The download is already in place, so a leftover folder is only logged and does not fail the
  // commit.
  if (!aside.empty()) {
    std::error_code error;
    fs::remove_all(folder_->path() / aside, error);
    if (error) Log().warning("Replaced folder not removed: " + error.message());
  }
  folder_.reset();
  return true;
}

}  // namespace veltrix::net
