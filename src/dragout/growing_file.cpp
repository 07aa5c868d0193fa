/*
 * Keeps the state of one downloading file under a mutex and tells readers which bytes they can
 * have. The download side calls started() and written(), then arrived() or failed(); whichever end
 * comes first is final, and later reports are ignored. A change is made under the lock, which is
 * released before notify() runs the listener. A reader asks readable() first and then calls
 * read(), which works on the descriptor opened at the start or, failing that, on arrival.
 */
#include "dragout/growing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veltrix::dragout {

namespace {

int openForReading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

GrowingFile::~GrowingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void GrowingFile::started(const std::filesystem::path& partial, std::optional<std::uint64_t> length) {
  {
    std::lock_guard lock(mutex_);
    if (arrived_ || failed_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = openForReading(partial);
    length_ = length;
    written_ = 0;
    // Without a descriptor nothing can be read while it downloads; the
    // bytes are read from the whole file once it arrives.
  }
  notify();
}

void GrowingFile::written(std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    if (arrived_ || failed_) return;
    // The count never goes back: a report of 1024 after one of 4096 leaves 4096.
    written_ = std::max(written_, count);
  }
  notify();
}

void GrowingFile::arrived(const std::filesystem::path& whole) {
  {
    std::lock_guard lock(mutex_);
    if (arrived_ || failed_) return;
    if (fd_ < 0) fd_ = openForReading(whole);
    struct stat st {};
    // The final size is taken from the file itself, not from the last reported count. If the file
    // can't be opened or examined, the arrival turns into a failure.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
      arrived_ = true;
      written_ = static_cast<std::uint64_t>(st.st_size);
    } else {
      failed_ = true;
    }
  }
  notify();
}

void GrowingFile::failed() {
  {
    std::lock_guard lock(mutex_);
    if (arrived_ || failed_) return;
    failed_ = true;
  }
  notify();
}

void GrowingFile::setListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// Copies the listener under the lock and calls it outside: the mutex is not recursive, so a
// listener that asks readable() would otherwise deadlock.
void GrowingFile::notify() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

std::optional<std::uint64_t> GrowingFile::size() const {
  std::lock_guard lock(mutex_);
  if (arrived_) return written_;
  if (failed_) return length_.value_or(pageSize_);
  if (length_) return length_;
  if (pageSize_ > 0 || fd_ >= 0) return pageSize_;
  return std::nullopt;
}

GrowingFile::Slice GrowingFile::readable(std::uint64_t offset, std::size_t length) const {
  std::lock_guard lock(mutex_);
  if (failed_) return {Status::error, 0};
  if (arrived_) {
    if (offset >= written_) return {Status::end, 0};
    return {Status::ready, static_cast<std::size_t>(std::min<std::uint64_t>(length, written_ - offset))};
  }
  // With an announced length of 1000, a read of 200 at 900 ends at 1000 and gets 100 bytes once
  // 1000 are written. A read at 1000 waits, since its end is not past its offset.
  std::uint64_t end = offset + length;
  if (length_) end = std::min(end, *length_);
  // At or past the announced end: whether it is the end is known once the
  // download has ended.
  if (end <= offset || fd_ < 0 || written_ < end) return {Status::wait, 0};
  return {Status::ready, static_cast<std::size_t>(end - offset)};
}

ssize_t GrowingFile::read(char* buffer, std::size_t length, std::uint64_t offset) const {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = fd_;
  }
  if (fd < 0) return -EIO;
  std::size_t done = 0;
  while (done < length) {
    // pread() takes its own offset, so readers sharing the descriptor do not move each other's
    // position.
    const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The file ended early; the caller gets the shorter count.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool GrowingFile::answered() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0 || arrived_ || failed_;
}

bool GrowingFile::ended() const {
  std::lock_guard lock(mutex_);
  return arrived_ || failed_;
}

bool GrowingFile::hasFailed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace veltrix::dragout
