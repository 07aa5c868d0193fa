#include "clipboard/file_response.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrix {

std::variant<HttpResponse, std::string> fileResponse(int fd, std::uint64_t size) {
  // Read, not mapped: a file that shrinks meanwhile ends the body early
  // instead of faulting.
  HttpResponse response(200);
  response.body.reserve(size);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      return reason;
    }
    if (n == 0) break;
    response.body.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return response;
}

}  // namespace veltrix
