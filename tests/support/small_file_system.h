#pragma once

// A small file system of a test's own: a tmpfs of a given size mounted on a
// folder of the test's, to fill to the last byte or to make read-only, and
// unmounted when the object goes away. Mounting needs root (CI runs these
// tests as root): unavailable() says why not, for the test to skip with.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrix::test {

class SmallFileSystem {
 public:
  // Why no file system can be mounted here; none when one can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "mounting a small file system needs root";
    char folder[] = "/tmp/veltrix-mount-probe-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return "no folder to try a mount on";
    std::optional<std::string> why;
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0) {
      why = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    } else {
      ::umount2(folder, MNT_DETACH);
    }
    ::rmdir(folder);
    return why;
  }

  // A tmpfs of `bytes` (rounded up to whole pages) on `folder`, which is
  // made when missing; its root has mode 0700.
  SmallFileSystem(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      throw std::runtime_error("cannot mount a tmpfs on " + folder_.string() + ": " + std::strerror(errno));
    }
  }
  ~SmallFileSystem() { ::umount2(folder_.c_str(), MNT_DETACH); }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::filesystem::path& path() const { return folder_; }

  void remount(bool readOnly) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    if (::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) != 0) {
      throw std::runtime_error("cannot remount " + folder_.string() + ": " + std::strerror(errno));
    }
  }

  // Takes every byte that is left with the file `name`: no file can grow
  // by a byte afterwards, but for the room left in a page it already has.
  std::filesystem::path fill(const std::string& name = "filler") {
    const auto file = folder_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + file.string());
    static const std::string kPage(4096, 'f');
    while (::write(fd, kPage.data(), kPage.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
    return file;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace veltrix::test
