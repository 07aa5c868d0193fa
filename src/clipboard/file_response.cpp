#include "clipboard/file_response.h"

#include <exception>

namespace veltrix {

std::variant<HttpResponse, std::string> fileResponse(int fd, std::uint64_t size) {
  // Streamed by the server in pieces with pread, never mapped: a large file
  // costs no memory, and one that shrinks meanwhile ends the connection
  // instead of faulting.
  try {
    return HttpResponse::fromFile(FileBody::adopt(fd, 0, size), "application/octet-stream");
  } catch (const std::exception& error) {
    return std::string(error.what());  // adopt() closed the descriptor
  }
}

}  // namespace veltrix
