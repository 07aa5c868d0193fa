#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

#include "foundation/app_config.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SingleInstance::SingleInstance(std::optional<std::filesystem::path> folder, const std::optional<std::string>& profile)
    : folder_(std::move(folder)), lockFileName_(std::string(kLockFilePrefix) + instanceSuffix(profile)) {}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SingleInstance::instanceSuffix(const std::optional<std::string>& profile) {
  return profile ? "." + *profile : std::string();
}

std::optional<std::filesystem::path> SingleInstance::lockFilePath() const {
  if (!folder_) return std::nullopt;
  return *folder_ / lockFileName_;
}

bool SingleInstance::acquireLock() {
  if (fd_ >= 0) return true;
  const auto path = lockFilePath();
  if (!path) return true;

  // A holder that is ending deletes the file while it still holds the lock,
  // so the lock we get may belong to a file that no longer has this name;
  // then the file that now has it is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no lock file can be made: run unlocked
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return false;
      Log().warning("Single instance: cannot lock " + path->string() + ": " + g_strerror(error));
      return true;
    }
    struct stat named {};
    if (::lstat(path->c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      ::close(fd);
      continue;
    }
    ::fchmod(fd, 0600);
    if (::ftruncate(fd, 0) != 0 || !writeAll(fd, std::to_string(::getpid()))) {
      Log().warning("Single instance: cannot write " + path->string() + ": " + g_strerror(errno));
    }
    fd_ = fd;
    return true;
  }
  return true;
}

void SingleInstance::releaseLock() {
  if (fd_ < 0) return;
  // Delete first and unlock after, so that no other instance can lock the
  // file we are about to delete and keep running on a name-less lock.
  if (const auto path = lockFilePath()) ::unlink(path->c_str());
  ::close(fd_);
  fd_ = -1;
}

std::optional<std::int32_t> SingleInstance::readPidFromLockFile() const {
  const auto path = lockFilePath();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  g_autofree char* copy = g_strdup(text.c_str());
  const std::string trimmed = g_strstrip(copy);
  if (trimmed.empty()) return std::nullopt;
  const auto value = parseDecimalInteger(trimmed);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

}  // namespace veltrix
