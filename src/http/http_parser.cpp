/*
 * Parses HTTP/1 requests one at a time from bytes pushed in through feed(), which screens the head
 * for bare CRs and passes the rest to llhttp. The callbacks gather the request and enforce the
 * limits, reporting trouble through fail(). With holdBody, parsing stops after the head until
 * beginBody() or skipBody() sets the body's limit; it stops again at the end of the message until
 * next(). After an error, feed() takes nothing more and next() does nothing.
 */
#include "http/http_parser.h"

#include <llhttp.h>

#include <algorithm>
#include <string>

#include "foundation/text.h"

namespace veltrix {
namespace {

// RFC 9110 5.6.2: a field name is a token.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// No white space or control characters in a request target.
bool isCleanTarget(std::string_view target) {
  // Read as unsigned, bytes from 0x80 up pass; as negative chars they would fall under the 0x20
  // test.
  for (const unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void trimTrailingWhitespace(std::string& value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
}

}  // namespace

// llhttp calls plain C functions; each one finds its HttpParser in `data`.
// None of them throws: a failure is reported through the return value.
struct HttpParser::Callbacks {
  static HttpParser& self(llhttp_t* p) { return *static_cast<HttpParser*>(p->data); }

  static int onMessageBegin(llhttp_t* p) {
    self(p).started_ = true;
    return 0;
  }

  // Counts target, names and values but no separators: "/a" with "Host: x" makes 2 + 4 + 1 = 7.
  // Callers count before they append, so the stored text stays within the limit.
  static int countHead(HttpParser& s, std::size_t length) {
    s.started_ = true;
    s.headBytes_ += length;
    if (s.headBytes_ > s.limits_.maxHeadBytes) {
      s.fail(431, "Request head too large");
      return HPE_USER;
    }
    return 0;
  }

  static int onUrl(llhttp_t* p, const char* at, std::size_t length) {
    auto& s = self(p);
    if (int rc = countHead(s, length)) return rc;
    s.url_.append(at, length);
    return 0;
  }

  // Runs when the next name starts and once more at the end of the head, which has no next name to
  // trigger it. Before the first field the name is empty and nothing is added.
  static void flushHeader(HttpParser& s) {
    trimTrailingWhitespace(s.fieldValue_);
    if (!s.fieldName_.empty()) s.request_.addHeader(std::move(s.fieldName_), std::move(s.fieldValue_));
    s.fieldName_.clear();
    s.fieldValue_.clear();
  }

  static int onHeaderField(llhttp_t* p, const char* at, std::size_t length) {
    auto& s = self(p);
    if (s.headComplete_) return 0;  // trailer fields of a chunked body are not kept
    if (int rc = countHead(s, length)) return rc;
    if (s.inValue_) {
      flushHeader(s);
      s.inValue_ = false;
    }
    // llhttp may deliver a name in pieces; fieldName_ is empty only at the first, so "Ho" then
    // "st" counts as one field.
    if (s.fieldName_.empty() && ++s.headerCount_ > s.limits_.maxHeaderCount) {
      s.fail(431, "Too many header fields");
      return HPE_USER;
    }
    s.fieldName_.append(at, length);
    return 0;
  }

  static int onHeaderValue(llhttp_t* p, const char* at, std::size_t length) {
    auto& s = self(p);
    if (s.headComplete_) return 0;
    if (int rc = countHead(s, length)) return rc;
    s.inValue_ = true;
    s.fieldValue_.append(at, length);
    return 0;
  }

  static int onHeadersComplete(llhttp_t* p) {
    auto& s = self(p);
    flushHeader(s);
    s.inValue_ = false;
    // The assignment below replaces the whole request, so the fields gathered so far are set aside
    // and put back.
    std::vector<HttpRequest::Header> headers = std::move(s.request_.headers);
    s.request_ = HttpRequest(llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(p))), s.url_);
    s.request_.headers = std::move(headers);
    s.request_.versionMajor = llhttp_get_http_major(p);
    s.request_.versionMinor = llhttp_get_http_minor(p);
    s.headComplete_ = true;
    s.keepAlive_ = llhttp_should_keep_alive(p) != 0;
    if (s.request_.versionMajor != 1) {
      s.fail(505, "Only HTTP/1.x is spoken here");
      // llhttp gives 1 and 2 a meaning of their own when returned from this callback, so a refusal
      // is -1.
      return -1;
    }
    if (s.url_.empty() || s.url_.front() != '/' || !isCleanTarget(s.url_)) {
      s.fail(400, "Request target must be an absolute path");
      return -1;
    }
    int hosts = 0;
    for (const auto& header : s.request_.headers) {
      // llhttp lets "Name : value" through; a name with white space is refused
      // so that no two readers can disagree about which field it is.
      if (!isToken(header.first)) {
        s.fail(400, "Invalid header field name");
        return -1;
      }
      if (text::equalsIgnoringCase(header.first, "Host")) ++hosts;
    }
    // Nor about which host it names (RFC 9112, 3.2).
    if (hosts > 1) {
      s.fail(400, "More than one Host field");
      return -1;
    }
    const auto expect = s.request_.header("Expect");
    s.expectsContinue_ = expect && text::equalsIgnoringCase(*expect, "100-continue");
    // "Content-Length: 0" counts as a body here but not in bodyFollows: there is nothing to hold,
    // so parsing runs on to the end of the message.
    s.hasBody_ = (p->flags & (F_CHUNKED | F_CONTENT_LENGTH)) != 0;
    if ((p->flags & F_CONTENT_LENGTH) && p->content_length > s.limits_.maxBodyBytes) {
      s.fail(413, "Request body too large");
      return -1;
    }
    const bool bodyFollows = (p->flags & F_CHUNKED) || ((p->flags & F_CONTENT_LENGTH) && p->content_length > 0);
    if (s.limits_.holdBody && bodyFollows) {
      s.bodyHeld_ = true;
      return HPE_PAUSED;
    }
    return 0;
  }

  static int onBody(llhttp_t* p, const char* at, std::size_t length) {
    auto& s = self(p);
    // Skipped bytes count towards the limit too, though they are not stored.
    if (s.bodyBytes_ + length > s.bodyLimit_) {
      s.fail(413, "Request body too large");
      return HPE_USER;
    }
    s.bodyBytes_ += length;
    if (s.keepBody_) s.body_.append(at, length);
    return 0;
  }

  // A chunk whose declared size takes the body over its limit is refused
  // at once, not after its bytes have come (or failed to come).
  static int onChunkHeader(llhttp_t* p) {
    auto& s = self(p);
    // The min keeps the unsigned subtraction from wrapping. With a limit of 1000 and 900 bytes
    // received, a chunk of 100 passes and one of 101 is refused.
    if (p->content_length > s.bodyLimit_ - std::min(s.bodyBytes_, s.bodyLimit_)) {
      s.fail(413, "Request body too large");
      return HPE_USER;
    }
    return 0;
  }

  static int onMessageComplete(llhttp_t* p) {
    auto& s = self(p);
    s.messageComplete_ = true;
    if (s.hasBody_) s.request_.body = std::move(s.body_);
    // Pausing keeps llhttp from running into a pipelined request; its bytes stay unconsumed until
    // next().
    return HPE_PAUSED;
  }

  static const llhttp_settings_t& settings() {
    // llhttp keeps the pointer to these settings, so they must outlive the parsers that share
    // them.
    static const llhttp_settings_t instance = [] {
      llhttp_settings_t settings;
      llhttp_settings_init(&settings);
      settings.on_message_begin = onMessageBegin;
      settings.on_url = onUrl;
      settings.on_header_field = onHeaderField;
      settings.on_header_value = onHeaderValue;
      settings.on_headers_complete = onHeadersComplete;
      settings.on_body = onBody;
      settings.on_chunk_header = onChunkHeader;
      settings.on_message_complete = onMessageComplete;
      return settings;
    }();
    return instance;
  }
};

HttpParser::HttpParser(Limits limits)
    : limits_(limits), parser_(std::make_unique<llhttp_t>()), bodyLimit_(limits.maxBodyBytes) {
  llhttp_init(parser_.get(), HTTP_REQUEST, &Callbacks::settings());
  // Set after llhttp_init(), which zeroes the struct. The callbacks follow this pointer, so it
  // holds only while the HttpParser stays at its address.
  parser_->data = this;
}

HttpParser::~HttpParser() = default;

void HttpParser::fail(int status, std::string reason) {
  // The first error stays, so a later one cannot hide the cause.
  if (error_) return;
  error_ = status;
  errorReason_ = std::move(reason);
}

// Returns how many bytes were taken; the caller keeps the rest and offers it again after
// beginBody(), skipBody() or next().
std::size_t HttpParser::feed(std::string_view data) {
  if (messageComplete_ || error_ || bodyHeld_ || data.empty()) return 0;
  if (headComplete_) return execute(data);

  static constexpr const char* kBareCr = "Bare CR in request head";
  // The last call ended in a CR that llhttp already has; only this call's first byte shows whether
  // it was bare.
  if (crPending_ && data.front() != '\n') {
    fail(400, kBareCr);
    return 0;
  }
  crPending_ = false;
  // Only the bytes before the first bare CR go to llhttp; when the head has
  // not ended by then, the CR is part of it.
  std::size_t cut = data.size();
  // The last byte has no successor yet, so a CR there is left to crPending_. In "a\rb" the cut is
  // 1.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == '\r' && data[i + 1] != '\n') {
      cut = i;
      break;
    }
  }
  const std::size_t consumed = cut > 0 ? execute(data.substr(0, cut)) : 0;
  if (error_ || headComplete_) {
    // The head ended before the CR: the rest is body, parsed as usual.
    if (!error_ && !bodyHeld_ && !messageComplete_ && consumed == cut && cut < data.size()) {
      return consumed + execute(data.substr(cut));
    }
    return consumed;
  }
  if (cut < data.size()) {
    fail(400, kBareCr);
    return consumed;
  }
  crPending_ = data.back() == '\r';
  return consumed;
}

std::size_t HttpParser::execute(std::string_view data) {
  const llhttp_errno_t rc = llhttp_execute(parser_.get(), data.data(), data.size());
  if (rc == HPE_OK) return data.size();
  const char* stop = llhttp_get_error_pos(parser_.get());
  // llhttp's stop position lies within data, so the distance from its start is what was consumed.
  const std::size_t consumed = stop ? static_cast<std::size_t>(stop - data.data()) : data.size();
  if (rc == HPE_PAUSED || rc == HPE_PAUSED_UPGRADE) return consumed;
  // A callback that refused has set its own status; only llhttp's own errors become a 400 here.
  if (!error_) fail(400, llhttp_get_error_reason(parser_.get()) ? llhttp_get_error_reason(parser_.get()) : "Malformed request");
  return consumed;
}

void HttpParser::releaseBody(std::size_t maxBytes, bool keep) {
  if (!bodyHeld_ || error_) return;
  bodyHeld_ = false;
  keepBody_ = keep;
  // A caller can lower the parser's limit but not raise it: asking for 5000 under a maximum of
  // 1000 gives 1000.
  bodyLimit_ = std::min(maxBytes, limits_.maxBodyBytes);
  if ((parser_->flags & F_CONTENT_LENGTH) && parser_->content_length > bodyLimit_) {
    fail(413, "Request body too large");
    return;
  }
  // Without this, llhttp would answer the next feed() with the same pause.
  llhttp_resume(parser_.get());
}

void HttpParser::beginBody(std::size_t maxBytes) { releaseBody(maxBytes, true); }

void HttpParser::skipBody(std::size_t maxBytes) { releaseBody(maxBytes, false); }

std::optional<std::uint64_t> HttpParser::declaredLength() const {
  if (!headComplete_ || (parser_->flags & F_CHUNKED) || !(parser_->flags & F_CONTENT_LENGTH)) return std::nullopt;
  // llhttp counts content_length down as the body arrives: of 100 declared bytes with 30 read, 70
  // + 30 gives 100 again.
  return parser_->content_length + bodyBytes_;
}

bool HttpParser::keepAlive() const { return keepAlive_; }

bool HttpParser::upgrade() const { return llhttp_get_upgrade(parser_.get()) != 0; }

// Clears what belongs to one message, including a limit or skip chosen for the last body; limits_,
// error_ and llhttp's own state are untouched.
void HttpParser::resetMessage() {
  request_ = HttpRequest();
  url_.clear();
  fieldName_.clear();
  fieldValue_.clear();
  inValue_ = false;
  headBytes_ = 0;
  headerCount_ = 0;
  body_.clear();
  hasBody_ = false;
  bodyHeld_ = false;
  keepBody_ = true;
  bodyLimit_ = limits_.maxBodyBytes;
  bodyBytes_ = 0;
  crPending_ = false;
  started_ = false;
  headComplete_ = false;
  messageComplete_ = false;
  expectsContinue_ = false;
  keepAlive_ = false;
}

// Call it once the message is complete: llhttp is resumed, not rewound, so a half-read body would
// carry on into the cleared state.
void HttpParser::next() {
  if (error_) return;
  resetMessage();
  if (llhttp_get_errno(parser_.get()) == HPE_PAUSED) llhttp_resume(parser_.get());
}

}  // namespace veltrix
