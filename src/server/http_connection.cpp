#include "server/http_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>
#include <type_traits>

#include "foundation/log.h"
#include "server/content_coding.h"
#include "server/http_error.h"
#include "server/http_response.h"
#include "server/http_server.h"
#include "server/websocket_session.h"

namespace veltrix {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The largest unread body that is read and dropped to keep a connection.
constexpr std::uint64_t kDroppedBodyLimit = 64 * 1024;
// One read of a file body.
constexpr std::size_t kFilePieceSize = 128 * 1024;
}  // namespace

namespace {
HttpParser::Limits heldBodyLimits(HttpParser::Limits limits) {
  limits.holdBody = true;
  return limits;
}
}  // namespace

template <class Stream>
HttpConnection<Stream>::HttpConnection(Stream&& stream, std::shared_ptr<HttpServer> server)
    : stream_(std::move(stream)),
      server_(std::move(server)),
      keepAlive_(server_->activityToken()),
      timer_(stream_.get_executor()),
      deadline_(steady_clock::time_point::max()),
      parser_(heldBodyLimits(server_->settings().limits)),
      readBuffer_(std::make_unique_for_overwrite<char[]>(kReadBufferSize)) {
  timer_.expires_at(deadline_);
  if constexpr (kIsTls<Stream>) handshakeSlot_ = server_->handshakeToken();
  boost::system::error_code ec;
  auto endpoint = boost::beast::get_lowest_layer(stream_).remote_endpoint(ec);
  if (!ec) peer_ = endpoint;
}

template <class Stream>
HttpConnection<Stream>::~HttpConnection() = default;

template <class Stream>
void HttpConnection<Stream>::start() {
  auto self = this->shared_from_this();
  asio::co_spawn(stream_.get_executor(), watchdog(), asio::detached);
  asio::co_spawn(stream_.get_executor(), run(), [self](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      Log().error(std::string("HTTP connection failed: ") + e.what());
    } catch (...) {
      Log().error("HTTP connection failed");
    }
    self->closeSocket();
  });
}

template <class Stream>
void HttpConnection<Stream>::shutdown() {
  asio::dispatch(timer_.get_executor(), [self = this->shared_from_this()] {
    self->closeRequested_ = true;
    if (!self->busy_ && !self->handedOver_) self->closeSocket();
  });
}

// The timer may go off before the deadline, never after it: a later deadline
// leaves the timer as it is (the watchdog waits again when it goes off), so
// a request moves the timer only when a phase's deadline comes sooner.
template <class Stream>
void HttpConnection<Stream>::setDeadline(std::chrono::milliseconds fromNow) {
  deadline_ = steady_clock::now() + fromNow;
  if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);  // wakes the watchdog, which waits again
}

template <class Stream>
void HttpConnection<Stream>::clearDeadline() {
  deadline_ = steady_clock::time_point::max();
}

template <class Stream>
void HttpConnection<Stream>::closeSocket() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  if (!handedOver_) boost::beast::get_lowest_layer(stream_).close(ignored);
  timer_.cancel();
  keepAlive_.reset();
  handshakeSlot_.reset();
}

template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::watchdog() {
  auto self = this->shared_from_this();
  while (!closed_ && !handedOver_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || handedOver_) break;
    const auto now = steady_clock::now();
    if (now >= deadline_) {
      closeSocket();
      break;
    }
    if (timer_.expiry() <= now) timer_.expires_at(deadline_);  // went off early: wait for the deadline
  }
}

// Reads into the connection's own buffer: a buffer in this coroutine's frame
// would make every read allocate and free a frame of its size.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::readSome() {
  boost::system::error_code ec;
  const std::size_t n = co_await stream_.async_read_some(asio::buffer(readBuffer_.get(), kReadBufferSize),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  input_.append(readBuffer_.get(), n);
  co_return !ec || n > 0;
}

template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::writeAll(const std::string& head, const std::string& body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  boost::system::error_code ec;
  co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Reads the next head, and the whole message when it has no body. False when
// the peer went away (or the watchdog closed the socket) first.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::readHead() {
  const auto& settings = server_->settings();
  setDeadline(settings.idleTimeout);
  bool headTimed = false;
  while (!parser_.messageComplete() && !parser_.bodyHeld() && !parser_.error()) {
    if (input_.empty() && !co_await readSome()) co_return false;
    input_.erase(0, parser_.feed(input_));
    // A head read whole at once never needs its own deadline.
    if (parser_.started() && !headTimed && !parser_.messageComplete() && !parser_.bodyHeld() && !parser_.error()) {
      setDeadline(settings.headerTimeout);
      headTimed = true;
    }
  }
  co_return true;
}

// The body reader a request carries while its body is held.
template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::readBody(std::size_t maxBytes) {
  if (!parser_.bodyHeld()) co_return;
  parser_.beginBody(maxBytes);
  if (parser_.error()) throw bodyError();
  setDeadline(server_->settings().bodyTimeout);
  if (parser_.expectsContinue() && input_.empty()) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    static const std::string kNone;
    const bool sent = co_await writeAll(kContinue, kNone);
    if (!sent) throw std::runtime_error("Client went away");
  }
  while (!parser_.messageComplete() && !parser_.error()) {
    if (input_.empty() && !co_await readSome()) {
      throw std::runtime_error(closed_ ? "Request body too slow" : "Client went away during the body");
    }
    input_.erase(0, parser_.feed(input_));
  }
  clearDeadline();
  if (parser_.error()) throw bodyError();
}

// A body over its limit is answered like one refused by its declared length.
template <class Stream>
HttpError HttpConnection<Stream>::bodyError() const {
  const int status = parser_.error().value_or(400);
  return status == 413 ? HttpError(413) : HttpError(status, parser_.errorReason());
}

// Reads and drops a held body that is small enough to be worth keeping the
// connection for. False when the connection must end instead.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::dropBody() {
  const auto length = parser_.declaredLength();
  if (!parser_.bodyHeld() || parser_.expectsContinue() || !length || *length > kDroppedBodyLimit) co_return false;
  parser_.skipBody(kDroppedBodyLimit);
  setDeadline(server_->settings().bodyTimeout);
  while (!parser_.messageComplete() && !parser_.error()) {
    if (input_.empty() && !co_await readSome()) co_return false;
    input_.erase(0, parser_.feed(input_));
  }
  co_return !parser_.error();
}

template <class Stream>
asio::awaitable<HttpResponse> HttpConnection<Stream>::answer(HttpRequest& request) {
  // The chain converts errors itself; this only catches what escapes it.
  int status = 500;
  std::string reason = httpStatusPhrase(500);
  try {
    co_return co_await server_->chain().respond(request);
  } catch (const HttpError& e) {
    status = e.status();
    reason = e.reasonText();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  co_return errorResponse(status, reason);
}

template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::writeResponse(const HttpResponse& response, bool close) {
  setDeadline(server_->settings().writeTimeout);
  // Named, not temporaries of the co_await expressions: GCC 12.2 mishandles
  // string temporaries that live across a suspension in one expression.
  const std::string head = serializeResponseHead(response, close);
  const std::string none;
  const bool sent = co_await writeAll(head, response.file ? none : response.body);
  if (!sent || !response.file) co_return sent;
  const bool complete = co_await writeFile(*response.file);
  co_return complete;
}

// Sends a file body piece by piece: each write waits for the socket, so a
// slow reader holds one piece in memory, and every piece renews the write
// deadline. A file that ends early ends the connection.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::writeFile(const FileBody& file) {
  const auto& settings = server_->settings();
  std::vector<char> piece(kFilePieceSize);
  std::uint64_t offset = file.offset();
  std::uint64_t left = file.length();
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    const ssize_t got = ::pread(file.fd(), piece.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      Log().warning("HTTP file body ended " + std::to_string(left) + " bytes early; closing the connection");
      co_return false;
    }
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(piece.data(), static_cast<std::size_t>(got)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
    setDeadline(settings.writeTimeout);
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::run() {
  auto self = this->shared_from_this();
  const auto& settings = server_->settings();
  boost::system::error_code ec;

  if constexpr (kIsTls<Stream>) {
    setDeadline(settings.tlsHandshakeTimeout);
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    handshakeSlot_.reset();
    if (ec) {
      closeSocket();
      co_return;
    }
  }

  for (;;) {
    if (!co_await readHead()) {
      closeSocket();
      co_return;
    }
    const std::optional<int> failure = parser_.error();
    if (failure && *failure != 413) {
      // Malformed: answered here, without the chain, and the connection ends.
      setDeadline(settings.writeTimeout);
      const HttpResponse refusal = errorResponse(*failure, parser_.errorReason());
      if (co_await writeAll(serializeResponseHead(refusal, true), refusal.body)) co_await closeAfterAnswer();
      closeSocket();
      co_return;
    }

    HttpRequest& request = parser_.request();
    request.peer = peer_;
    request.secure = kIsTls<Stream>;
    request.bodyTooLarge = failure.has_value();
    if (parser_.bodyHeld()) {
      request.bodyReader = [this](std::size_t maxBytes) { return readBody(maxBytes); };
    }
    busy_ = true;
    clearDeadline();
    HttpResponse response = co_await answer(request);
    request.bodyReader = nullptr;
    if (closed_) co_return;

    if (response.status == 101 && response.upgrade && parser_.upgrade() && !failure && !closeRequested_) {
      handedOver_ = true;
      timer_.cancel();
      // The client may have sent its first frames right behind the request:
      // what the head's reads took beyond the head goes to the session.
      auto session = std::make_shared<WebSocketSession<Stream>>(std::move(stream_), std::exchange(input_, {}),
                                                                std::move(request), keepAlive_);
      keepAlive_.reset();
      readBuffer_.reset();  // this object lives on while the session runs
      server_->track(session);
      co_await session->run(response.upgrade, std::move(response.headers));
      co_return;
    }
    if (response.status == 101 || response.status < 200) response = errorResponse(500, "Unexpected interim answer");
    if (settings.compressResponses) {
      try {
        compressResponse(request, response);
      } catch (const std::exception& e) {
        Log().warning(std::string("HTTP response compression failed: ") + e.what());
      }
    }

    // A body still unread (refused before its route, or cut short) is dropped
    // below when small; anything else ends the connection after the answer.
    const bool bodyUnread = !parser_.messageComplete();
    const bool canDrop = bodyUnread && !parser_.error() && parser_.bodyHeld() && !parser_.expectsContinue() &&
                         parser_.declaredLength().value_or(UINT64_MAX) <= kDroppedBodyLimit;
    const bool close = failure.has_value() || !parser_.keepAlive() || parser_.upgrade() || closeRequested_ ||
                       (bodyUnread && !canDrop);
    if (!co_await writeResponse(response, close)) {
      closeSocket();
      co_return;
    }
    busy_ = false;
    if (close) {
      co_await closeAfterAnswer();
      closeSocket();
      co_return;
    }
    if (bodyUnread && !co_await dropBody()) {
      closeSocket();
      co_return;
    }
    parser_.next();
  }
}

// Ends the connection without losing the answer just written: the peer may
// still be sending (a refused body), and closing with unread input would
// reset the connection before the peer has read the answer.
template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::closeAfterAnswer() {
  setDeadline(server_->settings().closeTimeout);
  boost::system::error_code ec;
  if constexpr (kIsTls<Stream>) {
    // Reads and drops what the peer still sends (a refused body) until it
    // closes or the deadline: closing on unread input would reset the
    // connection before the peer has read the answer.
    while (!ec && !closed_) {
      co_await stream_.async_read_some(asio::buffer(readBuffer_.get(), kReadBufferSize),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
  } else {
    stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    while (!ec && !closed_) {
      co_await stream_.async_read_some(asio::buffer(readBuffer_.get(), kReadBufferSize),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

template class HttpConnection<PlainStream>;
template class HttpConnection<TlsStream>;

}  // namespace veltrix
