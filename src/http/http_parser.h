#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_request.h"

struct llhttp__internal_s;  // llhttp_t
struct llhttp_settings_s;

namespace veltrix {

// Incremental parser of HTTP/1.x requests over llhttp: request line, headers,
// bodies with Content-Length or chunked coding, and the upgrade. Bytes may
// arrive in pieces of any size. The parser stops after each complete message,
// so that pipelined requests are answered one at a time.
//
// Lines of the head end only at CRLF: llhttp 8.1 reads a bare CR after an
// empty header value as a line end and swallows the byte after it, so a CR
// that is not followed by LF anywhere in the head is refused with 400 before
// llhttp sees it (also when the two bytes arrive in different pieces).
//
// Not thread-safe; one parser per connection.
class HttpParser {
 public:
  struct Limits {
    std::size_t maxHeadBytes = 64 * 1024;  // request target, header names and values together
    std::size_t maxHeaderCount = 100;
    std::size_t maxBodyBytes = 30'000'001;  // the ceiling; beginBody() may lower it per message
    // Stop after a head that announces a body, so that the head can be judged
    // before any of the body is read; beginBody() or skipBody() goes on.
    bool holdBody = false;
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

  // With Limits::holdBody: the head is complete and its body waits for
  // beginBody() or skipBody().
  bool bodyHeld() const { return bodyHeld_; }
  // Goes on with a held body, collecting at most `maxBytes` of it (never more
  // than Limits::maxBodyBytes); a declared length over that fails with 413 at
  // once. No effect unless bodyHeld().
  void beginBody(std::size_t maxBytes);
  // Goes on with a held body, dropping its bytes; more than `maxBytes` of it
  // fails with 413. No effect unless bodyHeld().
  void skipBody(std::size_t maxBytes);
  // The body length the head declared, none for a chunked body or no body.
  std::optional<std::uint64_t> declaredLength() const;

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
  std::size_t execute(std::string_view data);
  void releaseBody(std::size_t maxBytes, bool keep);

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
  bool bodyHeld_ = false;
  bool keepBody_ = true;
  std::size_t bodyLimit_ = 0;
  std::size_t bodyBytes_ = 0;
  // The last byte fed was a CR inside the head; the next must be LF.
  bool crPending_ = false;
  bool started_ = false;
  bool headComplete_ = false;
  bool messageComplete_ = false;
  bool expectsContinue_ = false;
  bool keepAlive_ = false;
  std::optional<int> error_;
  std::string errorReason_;
};

}  // namespace veltrix
