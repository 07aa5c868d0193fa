#include "foundation/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace veltrix {
namespace fs = std::filesystem;

namespace {

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

bool replaceFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (path.filename().empty()) return false;
  // A hidden name in the target's folder, so the rename never crosses file
  // systems; mkostemp creates it with mode 0600.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;

  bool ok = true;
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && mode != 0600 && ::fchmod(fd, mode) != 0) ok = false;
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  return ok;
}

}  // namespace veltrix
