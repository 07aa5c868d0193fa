/*
 * Builds responses, opens the files they may send, and turns status and headers into the bytes
 * that precede the body. Handlers may set any header; the filtering happens only at serialization,
 * where the framing lines are written from the body length and the close flag. File bodies hold a
 * descriptor with a range already cut to the file's size at opening.
 */
#include "http/http_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/text.h"
#include "http/http_error.h"
#include "http/http_request.h"

namespace veltrix {
namespace {

bool isFramingHeader(std::string_view name) {
  return text::equalsIgnoringCase(name, "Content-Length") || text::equalsIgnoringCase(name, "Transfer-Encoding") ||
         text::equalsIgnoringCase(name, "Connection");
}

bool isSafeText(std::string_view text) {
  // The explicit length 3 is needed: without it the view would end before the NUL, and NUL would
  // pass.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

FileBody::FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<FileBody> FileBody::open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat refuses it after.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  return adopt(fd);
}

// Owns `fd` from the call on: the failure paths close it before throwing, so the caller must not
// close it again.
std::shared_ptr<FileBody> FileBody::adopt(int fd, std::uint64_t offset, std::optional<std::uint64_t> length) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "fstat");
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // With a size of 100, offset 90 and length 50 give 10 bytes from 90; offset 120 gives an empty
  // body at 100.
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t available = size - start;
  return std::make_shared<FileBody>(fd, start, length ? std::min(*length, available) : available);
}

HttpResponse HttpResponse::fromFile(std::shared_ptr<const FileBody> file, std::string contentType) {
  HttpResponse response(200);
  response.setHeader("Content-Type", std::move(contentType));
  response.file = std::move(file);
  return response;
}

void HttpResponse::setHeader(std::string name, std::string value) {
  // Must come before the move below, which would leave `name` without its text.
  removeHeader(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) { return text::equalsIgnoringCase(h.first, name); }),
                headers.end());
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string serializeResponseHead(const HttpResponse& response, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + httpStatusPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (name.empty() || isFramingHeader(name) || !isSafeText(name) || !isSafeText(value)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // An empty body still gets "Content-Length: 0", so the client knows that nothing follows.
  if (!hasNoBody(response.status)) {
    head += "Content-Length: " + std::to_string(response.bodyLength()) + "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace veltrix
