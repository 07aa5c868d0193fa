#include "documents/executable_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include <gio/gio.h>

namespace veltrix {
namespace {

// Each is refused together with every type that is a kind of it.
constexpr std::string_view kRefusedTypes[] = {
    "application/x-executable",    "application/x-sharedlib", "application/x-pie-executable",
    "application/x-ms-dos-executable", "application/x-msi",   "application/x-shellscript",
    "application/x-desktop",       "application/vnd.appimage", "application/x-deb",
    "application/x-rpm",           "application/x-sh",        "application/x-perl",
    "application/x-python",
};
constexpr std::string_view kRefusedPrefix = "application/vnd.flatpak";

bool refused(const char* type) {
  if (std::string_view(type).starts_with(kRefusedPrefix)) return true;
  for (const auto refusedType : kRefusedTypes) {
    if (g_content_type_is_a(type, std::string(refusedType).c_str())) return true;
  }
  return false;
}

}  // namespace

bool holdsExecutableContent(const std::string& path) {
  std::array<guchar, 4096> head{};
  gsize size = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, head.data(), head.size());
    size = n > 0 ? static_cast<gsize>(n) : 0;
    ::close(fd);
  }
  g_autofree char* type = g_content_type_guess(path.c_str(), size > 0 ? head.data() : nullptr, size, nullptr);
  if (type != nullptr && refused(type)) return true;
  // A name that claims a harmless type wins the guess above; the first bytes
  // alone still tell a program (an ELF header, a "#!" line) for what it is.
  if (size > 0) {
    g_autofree char* byContent = g_content_type_guess(nullptr, head.data(), size, nullptr);
    if (byContent != nullptr && refused(byContent)) return true;
  }
  // The name alone may tell a script type that the first bytes hide.
  g_autofree char* byName = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  return byName != nullptr && refused(byName);
}

}  // namespace veltrix
