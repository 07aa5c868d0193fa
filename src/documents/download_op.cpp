/*
 * Streams one document to disk through a temporary sibling of the target. The constructor opens
 * that file and, given records, registers it; write() decodes a chunk and append() stores it
 * through the same descriptor, and complete() or cancel() ends the op. fd_ and tempPath_ are set
 * together and cleared together, so isOK() reports both whether construction worked and whether
 * the op is still running. Device and inode numbers tell whether the temporary name still belongs
 * to the open descriptor.
 */
#include "documents/download_op.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <glib.h>

#include "crypto/crypto_base64.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

std::string upperUuid() {
  g_autofree char* uuid = g_uuid_string_random();
  g_autofree char* upper = g_ascii_strup(uuid, -1);
  // The result copies the text before g_autofree releases both C strings.
  return upper;
}

// The folder's entry for a renamed file reaches the disk only when the
// folder itself is synchronised.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

DownloadOp::DownloadOp(std::string finalPath, const PartialSaves* records) : finalPath_(std::move(finalPath)) {
  const std::filesystem::path folder = std::filesystem::path(finalPath_).parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string uuid = upperUuid();
  const std::string temp = (folder / (uuid + ".qvldnld")).string();
  if (records != nullptr) record_ = records->record(temp, uuid);
  fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    record_.reset();
    Log().error("Failed to create temporary file for download: " + finalPath_);
    return;
  }
  tempPath_ = temp;
  struct stat made {};
  // The inode exists only after open(), so the record learns it in this second step.
  if (record_ && ::fstat(fd_, &made) == 0) record_->madeFile(made.st_dev, made.st_ino);
}

DownloadOp::~DownloadOp() { cancel(); }

bool DownloadOp::write(std::string_view base64Content) {
  if (!isOK() || base64Content.empty()) {
    return false;
  }
  const auto bytes = CryptoHelper::base64DecodeStrict(base64Content);
  return bytes && append(bytes->data(), bytes->size());
}

bool DownloadOp::append(const void* bytes, std::size_t size) {
  if (!isOK() || ::lseek(fd_, 0, SEEK_END) < 0) {
    return false;
  }
  const auto* data = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    // An interrupted write is retried and a short one continues: if 6 of 10 bytes are taken, the
    // next call offers the remaining 4.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
    // Counted for each write rather than each chunk, so bytes stored before a failure are included
    // and the total still matches the file's length in complete().
    appended_ += static_cast<std::uint64_t>(n);
  }
  return ::fsync(fd_) == 0;
}

bool DownloadOp::complete() {
  if (!isOK()) {
    return false;
  }
  struct stat written {};
  struct stat named {};
  const bool whole = ::fstat(fd_, &written) == 0 && ::lstat(tempPath_->c_str(), &named) == 0 &&
                     written.st_dev == named.st_dev && written.st_ino == named.st_ino;
  const bool sized = whole && static_cast<std::uint64_t>(written.st_size) == appended_;
  struct stat replaced {};
  // lstat does not follow a symbolic link, so a link at the target passes on no mode. The mask
  // drops the set-user-ID, set-group-ID and sticky bits.
  if (sized && ::lstat(finalPath_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    ::fchmod(fd_, replaced.st_mode & 0777);
  }
  ::close(fd_);
  fd_ = -1;
  const std::string temp = *tempPath_;
  // With both fields cleared, the destructor's cancel() returns at once.
  tempPath_.reset();
  if (!sized) {
    Log().error("Save of " + finalPath_ + " not completed: its temporary file " + temp +
                (whole ? " holds another length than was written" : " was replaced or removed") +
                "; the file there is left as it was");
    if (whole) ::unlink(temp.c_str());  // another file at that name is not ours to delete
    record_.reset();
    return false;
  }
  if (::rename(temp.c_str(), finalPath_.c_str()) != 0) {
    // Saved first, because logging and unlink() may overwrite errno.
    const int error = errno;
    Log().error("Failed to move temporary file to final location: " + finalPath_ + " (" + std::strerror(error) + ")");
    ::unlink(temp.c_str());
    record_.reset();
    return false;
  }
  syncFolder(std::filesystem::path(finalPath_).parent_path());
  record_.reset();
  return true;
}

void DownloadOp::cancel() {
  if (!isOK()) {
    return;
  }
  // The name is deleted only while it is still the file written here.
  struct stat written {};
  struct stat named {};
  if (::fstat(fd_, &written) == 0 && ::lstat(tempPath_->c_str(), &named) == 0 && written.st_dev == named.st_dev &&
      written.st_ino == named.st_ino) {
    ::unlink(tempPath_->c_str());
  }
  ::close(fd_);
  fd_ = -1;
  tempPath_.reset();
  record_.reset();
}

}  // namespace veltrix
