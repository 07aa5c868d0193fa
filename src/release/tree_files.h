#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "release/release_archive.h"

// Program trees on disk, reached only through folder descriptors: nothing
// here follows a symbolic link or reads a path twice, so another user who
// renames folders meanwhile redirects none of it.
namespace veltrix::release {

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The folder `name` in `dirFd`, opened without following a link; none
// (errno set) when it is not a folder.
Fd openFolderAt(int dirFd, const std::string& name);

// Removes `name` in `dirFd` and everything in it, without following links.
// With `owner`, a folder that belongs to anyone else is left alone. False
// when anything stays.
bool removeTreeAt(int dirFd, const std::string& name, std::optional<uid_t> owner = std::nullopt);

// Writes the entries of a checked archive under `rootFd` with mkdirat,
// openat and symlinkat: a folder component is opened without following a
// link, a file or link is made only where no entry stands. A file whose
// bytes the file system did not take whole (no space, an error on close)
// fails its entry. Folders get 0755, files 0644 or, when the archive marks
// them executable, 0755.
class TreeUnpacker : public ArchiveSink {
 public:
  explicit TreeUnpacker(int rootFd) : rootFd_(rootFd) {}
  bool begin(const ArchiveEntry& entry) override;
  bool data(std::string_view bytes) override;
  bool end() override;
  std::string error() const override { return error_; }
  // The errno of the step that failed first; 0 before any failed.
  int errorNumber() const { return errorNumber_; }

 private:
  bool fail(const std::string& what);
  // Opens (making when missing) every folder above the last component of
  // `name`; `leaf` is that component.
  Fd parentOf(const std::string& name, std::string& leaf);

  int rootFd_;
  Fd file_;
  std::string error_;
  int errorNumber_ = 0;
};

}  // namespace veltrix::release
