#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/websocket_connection.h"

namespace veltrix {

// A response body read from an open file: `length` bytes from `offset`. The
// descriptor is closed when the last holder lets go. The connection reads it
// in pieces as the socket takes them (pread, never a mapping, so a file that
// shrinks meanwhile cannot fault the process); when the file ends before
// `length`, the connection is closed instead of the rest being sent.
class FileBody {
 public:
  // Takes ownership of `fd`.
  FileBody(int fd, std::uint64_t offset, std::uint64_t length);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  // Opens a regular file for reading (O_CLOEXEC; a FIFO or device is
  // refused) and takes its whole current length. Throws std::system_error.
  static std::shared_ptr<FileBody> open(const std::string& path);
  // Adopts an open descriptor of a regular file, from `offset` to its
  // current end (or `length` bytes of it). Throws std::system_error.
  static std::shared_ptr<FileBody> adopt(int fd, std::uint64_t offset = 0,
                                         std::optional<std::uint64_t> length = std::nullopt);

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// An HTTP/1.1 response as handlers and middleware build it.
class HttpResponse {
 public:
  using Header = std::pair<std::string, std::string>;

  explicit HttpResponse(int status = 200) : status(status) {}

  int status;
  std::vector<Header> headers;
  std::string body;
  // A body sent from a file instead of `body` (which then stays empty). No
  // content coding is applied to it.
  std::shared_ptr<const FileBody> file;
  // Set by a WebSocket route on its 101 answer: the connection performs the
  // handshake and hands itself to the route. Middleware may add headers.
  std::shared_ptr<WebSocketUpgrade> upgrade;

  // Replaces every header of that name (letter case ignored).
  void setHeader(std::string name, std::string value);
  void addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  void removeHeader(std::string_view name);
  std::optional<std::string> header(std::string_view name) const;

  // A 200 answer whose body is `file`, with "Content-Type: `contentType`".
  static HttpResponse fromFile(std::shared_ptr<const FileBody> file, std::string contentType);
  // The length of the body as sent: the file's when there is one.
  std::uint64_t bodyLength() const { return file ? file->length() : body.size(); }
};

// The status line and header block of `response`, ending with the empty line.
// Content-Length is set from the body (bodyLength()) (none on 1xx, 204 and 304); framing
// headers set by handlers are dropped, and so is any header whose name or
// value holds CR, LF or NUL. `close` adds "Connection: close".
std::string serializeResponseHead(const HttpResponse& response, bool close);

}  // namespace veltrix
