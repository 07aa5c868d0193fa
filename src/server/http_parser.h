#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_request.h"

struct llhttp__internal_s;  // llhttp_t
struct llhttp_settings_s;

namespace veltrix {

// Incremental parser of HTTP/1.x requests over llhttp: request line, headers,
// bodies with Content-Length or chunked coding, and the upgrade. Bytes may
// arrive in pieces of any size. The parser stops after each complete message,
// so that pipelined requests are answered one at a time.
//
// Not thread-safe; one parser per connection.
class HttpParser {
 public:
  struct Limits {
    std::size_t maxHeadBytes = 64 * 1024;  // request target, header names and values together
    std::size_t maxHeaderCount = 100;
    std::size_t maxBodyBytes = 30'000'001;
  };

  explicit HttpParser(Limits limits);
  HttpParser() : HttpParser(Limits{}) {}
  ~HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  // Parses as much of `data` as belongs to the current message and answers
  // how many bytes that was. After a complete message or an error it consumes
  // nothing more until next().
  std::size_t feed(std::string_view data);

  // Something of the current message has arrived.
  bool started() const { return started_; }
  bool headComplete() const { return headComplete_; }
  bool messageComplete() const { return messageComplete_; }

  // The status to refuse the message with, once it has failed: 400 (malformed),
  // 413 (the body is over the limit: by its declared length, or as it arrives),
  // 431 (head over its limits), 505 (not HTTP/1.x). A message refused with 413
  // has a complete head; the rest of its body is not parsed.
  std::optional<int> error() const { return error_; }
  const std::string& errorReason() const { return errorReason_; }

  // Once the head is complete:
  bool expectsContinue() const { return expectsContinue_; }
  bool keepAlive() const;
  bool upgrade() const;
  // The request so far: head once it is complete, body once the message is.
  HttpRequest& request() { return request_; }

  // Begins the next message. Call it only after a complete message that was
  // not an upgrade; after an error or an upgrade the connection ends instead.
  void next();

 private:
  struct Callbacks;
  void fail(int status, std::string reason);
  void resetMessage();

  Limits limits_;
  std::unique_ptr<llhttp__internal_s> parser_;
  HttpRequest request_;
  std::string url_;
  std::string fieldName_;
  std::string fieldValue_;
  bool inValue_ = false;
  std::size_t headBytes_ = 0;
  std::size_t headerCount_ = 0;
  std::string body_;
  bool hasBody_ = false;
  bool started_ = false;
  bool headComplete_ = false;
  bool messageComplete_ = false;
  bool expectsContinue_ = false;
  bool keepAlive_ = false;
  std::optional<int> error_;
  std::string errorReason_;
};

}  // namespace veltrix
