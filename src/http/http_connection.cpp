#include "http/http_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
#include "http/connection_host.h"
#include "http/content_coding.h"
#include "http/http_error.h"
#include "http/http_response.h"
#include "http/websocket_session.h"

namespace veltrix {

namespace {
int connectionIndex();
}  // namespace

// Notes each step of a TLS handshake: the connection moves from helloPending
// to handshaking once the client's hello has been read, and the time of its
// last step tells a stalled handshake from a slow one. Called by OpenSSL on
// the connection's strand, during the handshake only.
template <class Stream>
void HttpConnection<Stream>::noteHandshakeStep(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_ACCEPT_LOOP) || SSL_get_state(ssl) == TLS_ST_BEFORE) return;
  auto* self = static_cast<HttpConnection*>(SSL_get_ex_data(ssl, connectionIndex()));
  if (self) self->stand(ConnectionStanding::handshaking);
}

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The largest unread body that is read and dropped to keep a connection.
constexpr std::uint64_t kDroppedBodyLimit = 64 * 1024;
// While a route waits for something on behalf of a client that is still
// sending (its next request, a body the route reads), how often the
// connection looks whether that client has hung up since.
constexpr std::chrono::milliseconds kClientCheckInterval{250};
// One read of a file body.
constexpr std::size_t kFilePieceSize = 128 * 1024;
// The largest answer whose head and body are copied together for one write.
constexpr std::size_t kJoinedAnswerLimit = 64 * 1024;
}  // namespace

namespace {
// Where a TLS connection keeps a pointer to itself in its SSL object (Asio
// keeps its own data in the SSL's app data).
int connectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HttpParser::Limits heldBodyLimits(HttpParser::Limits limits) {
  limits.holdBody = true;
  return limits;
}
}  // namespace

template <class Stream>
HttpConnection<Stream>::HttpConnection(Stream&& stream, std::shared_ptr<ConnectionHost> server)
    : stream_(std::move(stream)),
      server_(std::move(server)),
      keepAlive_(server_->activityToken()),
      strangerSlot_(server_->strangerToken()),
      timer_(stream_.get_executor()),
      deadline_(steady_clock::time_point::max()),
      answerDeadline_(steady_clock::time_point::max()),
      parser_(heldBodyLimits(server_->settings().limits)),
      readBuffer_(std::make_unique_for_overwrite<char[]>(kReadBufferSize)),
      descriptor_(boost::beast::get_lowest_layer(stream_).native_handle()),
      standing_(static_cast<int>(kIsTls<Stream> ? ConnectionStanding::helloPending
                                                 : ConnectionStanding::requestPending)),
      since_(steady_clock::now().time_since_epoch().count()) {
  timer_.expires_at(deadline_);
  if constexpr (kIsTls<Stream>) {
    handshakeSlot_ = server_->handshakeToken();
    SSL_set_ex_data(stream_.native_handle(), connectionIndex(), this);
    SSL_set_info_callback(stream_.native_handle(), &HttpConnection::noteHandshakeStep);
  }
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
    std::string line = "HTTP connection failed";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      line += std::string(": ") + e.what();
    } catch (...) {
    }
    if (const auto& clientLog = self->server_->settings().clientLog) {
      clientLog->write(LogLevel::error, line, "HTTP connection failed", false, self->timer_.get_executor());
    } else {
      Log().error(line);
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

template <class Stream>
ServerConnection::Standing HttpConnection<Stream>::standing() const {
  if (evicted_.load()) return {};
  const auto standing = static_cast<ConnectionStanding>(standing_.load());
  return {standing, steady_clock::time_point(steady_clock::duration(since_.load())), stranger_.load(),
          standing == ConnectionStanding::helloPending && helloSeen_.load()};
}

// Peeks at the socket without taking anything from it. The descriptor may
// have been closed (and even reused) by now: a wrong answer only changes
// which connection is closed to make room.
template <class Stream>
bool HttpConnection<Stream>::helloArrived() const {
  if (!kIsTls<Stream>) return false;
  if (standing_.load() == static_cast<int>(ConnectionStanding::handshaking)) {
    int waiting = 0;
    return ::ioctl(descriptor_, FIONREAD, &waiting) == 0 && waiting > 0;
  }
  if (standing_.load() != static_cast<int>(ConnectionStanding::helloPending)) return false;
  unsigned char header[5];
  if (::recv(descriptor_, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof header) ||
      header[0] != 0x16) {  // a TLS handshake record
    return false;
  }
  int waiting = 0;
  if (::ioctl(descriptor_, FIONREAD, &waiting) != 0) return false;
  if (waiting < static_cast<int>(sizeof header) + (header[3] << 8 | header[4])) return false;
  helloSeen_.store(true);  // it stays whole until it is read
  return true;
}

template <class Stream>
bool HttpConnection<Stream>::evict(bool evenBusy) {
  if (evicted_.exchange(true)) return false;
  asio::dispatch(timer_.get_executor(), [self = this->shared_from_this(), evenBusy] {
    const bool busy = self->standing_.load() == static_cast<int>(ConnectionStanding::busy);
    if (self->handedOver_ || (busy && !(evenBusy && self->stranger_.load()))) {
      self->evicted_.store(false);  // it moved on meanwhile; it may be chosen again later
      return;
    }
    self->closeSocket();
  });
  return true;
}

// A request on this connection carried a valid session token: from now on
// it is a registered client's, not a stranger's.
template <class Stream>
void HttpConnection<Stream>::noteSession() {
  stranger_.store(false);
  strangerSlot_.reset();
}

template <class Stream>
void HttpConnection<Stream>::stand(ConnectionStanding standing) {
  since_.store(steady_clock::now().time_since_epoch().count());
  standing_.store(static_cast<int>(standing));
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
void HttpConnection<Stream>::setDeadlineAt(steady_clock::time_point at) {
  deadline_ = at;
  if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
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
  strangerSlot_.reset();
  if (clientGone_) clientGone_->fire();
}

template <class Stream>
std::shared_ptr<CancelSignal> HttpConnection<Stream>::watchClient() {
  if (clientGone_) return clientGone_;
  clientGone_ = std::make_shared<CancelSignal>();
  if (closed_) {
    clientGone_->fire();
  } else {
    asio::co_spawn(timer_.get_executor(), watchPeer(clientGone_), asio::detached);
  }
  return clientGone_;
}

// Runs while the route's answer is awaited (run() cancels the wait after
// it). A wait for reading re-arms the socket's readiness, so it is answered
// at once when the client has hung up before it began, and as soon as the
// client's end or reset arrives.
template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::watchPeer(std::shared_ptr<CancelSignal> gone) {
  auto self = this->shared_from_this();
  auto& socket = boost::beast::get_lowest_layer(stream_);
  asio::steady_timer pause(timer_.get_executor());
  boost::system::error_code ec;
  while (!closed_ && clientGone_ == gone) {
    co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_ || clientGone_ != gone) co_return;
    if (peerHungUp()) {
      closeSocket();
      co_return;
    }
    // Bytes wait unread, so the next wait would be answered at once: look
    // again in a while instead.
    pause.expires_after(kClientCheckInterval);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The client ended its side of the connection, or it was reset. Bytes it
// sent before that may still wait unread.
template <class Stream>
bool HttpConnection<Stream>::peerHungUp() const {
  pollfd watched{descriptor_, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::watchdog() {
  auto self = this->shared_from_this();
  while (!closed_ && !handedOver_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || handedOver_) break;
    const auto now = steady_clock::now();
    if (now >= deadline_ && helloDeadline_ && standing_.load() == static_cast<int>(ConnectionStanding::handshaking)) {
      // A deadline cut short under pressure held for the client's hello
      // only; the rest of the handshake has its usual time.
      deadline_ = *std::exchange(helloDeadline_, std::nullopt);
    }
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

// One write for head and body: the TLS stream writes one buffer at a time,
// so a small answer is joined first to leave in one record and one segment.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::writeAll(const std::string& head, const std::string& body) {
  boost::system::error_code ec;
  if (kIsTls<Stream> && !body.empty() && head.size() + body.size() <= kJoinedAnswerLimit) {
    std::string whole;
    whole.reserve(head.size() + body.size());
    whole.append(head).append(body);
    co_await asio::async_write(stream_, asio::buffer(whole), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Reads the next head, and the whole message when it has no body. False when
// the peer went away (or the watchdog closed the socket) first.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::readHead() {
  const auto& settings = server_->settings();
  stand(answered_ ? ConnectionStanding::idle : ConnectionStanding::requestPending);
  setDeadline(server_->phaseTimeout(settings.idleTimeout));
  bool headTimed = false;
  while (!parser_.messageComplete() && !parser_.bodyHeld() && !parser_.error()) {
    if (input_.empty() && !co_await readSome()) co_return false;
    input_.erase(0, parser_.feed(input_));
    // A head read whole at once never needs its own deadline.
    if (parser_.started() && !headTimed && !parser_.messageComplete() && !parser_.bodyHeld() && !parser_.error()) {
      stand(ConnectionStanding::headPending);
      setDeadline(server_->phaseTimeout(settings.headerTimeout));
      headTimed = true;
    }
  }
  // A whole head whose body has not begun has done little yet.
  stand(parser_.bodyHeld() && input_.empty() ? ConnectionStanding::bodyPending : ConnectionStanding::busy);
  co_return true;
}

// The body reader a request carries while its body is held.
template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::readBody(std::size_t maxBytes) {
  if (!parser_.bodyHeld()) co_return;
  parser_.beginBody(maxBytes);
  if (parser_.error()) throw bodyError();
  // Within the route's own deadline.
  const auto bodyLimit = server_->phaseTimeout(server_->settings().bodyTimeout);
  setDeadlineAt(std::min(answerDeadline_, steady_clock::now() + bodyLimit));
  // Until it begins, and all along when no session vouches for it, waiting
  // for a body may be cut short to make room.
  stand(input_.empty() || stranger_.load() ? ConnectionStanding::bodyPending : ConnectionStanding::busy);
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
    if (!stranger_.load()) stand(ConnectionStanding::busy);
    input_.erase(0, parser_.feed(input_));
  }
  stand(ConnectionStanding::busy);
  setDeadlineAt(answerDeadline_);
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
  setDeadline(server_->phaseTimeout(server_->settings().bodyTimeout));
  stand(ConnectionStanding::bodyPending);
  while (!parser_.messageComplete() && !parser_.error()) {
    if (input_.empty() && !co_await readSome()) co_return false;
    input_.erase(0, parser_.feed(input_));
  }
  co_return !parser_.error();
}

template <class Stream>
asio::awaitable<HttpResponse> HttpConnection<Stream>::answer(HttpRequest& request) {
  // The chain converts errors itself; this only catches what escapes it.
  std::exception_ptr error;
  try {
    co_return co_await server_->chain().respond(request);
  } catch (...) {
    error = std::current_exception();
  }
  co_return errorResponse(error);
}

// One deadline for the whole answer, a file's included.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::writeResponse(const HttpResponse& response, bool close,
                                                             bool headOnly) {
  stand(ConnectionStanding::busy);
  const auto& settings = server_->settings();
  auto limit = server_->phaseTimeout(settings.writeTimeout);
  if (response.file && !headOnly) {
    const std::uint64_t rate = std::max<std::uint64_t>(settings.fileBytesPerSecond, 1);
    limit += std::chrono::milliseconds(response.file->length() * 1000 / rate);
  }
  setDeadline(limit);
  // Named, not temporaries of the co_await expressions: GCC 12.2 mishandles
  // string temporaries that live across a suspension in one expression.
  const std::string head = serializeResponseHead(response, close);
  const std::string none;
  const bool sent = co_await writeAll(head, response.file || headOnly ? none : response.body);
  if (!sent || !response.file || headOnly) co_return sent;
  const bool complete = co_await writeFile(*response.file);
  co_return complete;
}

// Sends a file body piece by piece: each write waits for the socket, so a
// slow reader holds one piece in memory. A file that ends early ends the
// connection.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::writeFile(const FileBody& file) {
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
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::run() {
  auto self = this->shared_from_this();
  const auto& settings = server_->settings();
  boost::system::error_code ec;

  if constexpr (kIsTls<Stream>) {
    setDeadline(server_->phaseTimeout(settings.tlsHandshakeTimeout));
    if (steady_clock::now() + settings.tlsHandshakeTimeout > deadline_) {
      helloDeadline_ = steady_clock::now() + settings.tlsHandshakeTimeout;
    }
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    SSL_set_info_callback(stream_.native_handle(), nullptr);  // the stream may outlive this object (an upgrade)
    helloDeadline_.reset();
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
      setDeadline(server_->phaseTimeout(settings.writeTimeout));
      const HttpResponse refusal = errorResponse(*failure, parser_.errorReason());
      if (co_await writeAll(serializeResponseHead(refusal, true), refusal.body)) co_await closeAfterAnswer();
      closeSocket();
      co_return;
    }

    HttpRequest& request = parser_.request();
    request.peer = peer_;
    request.secure = kIsTls<Stream>;
    request.blocking = settings.blocking;
    request.bodyTooLarge = failure.has_value();
    if (parser_.bodyHeld()) {
      request.bodyReader = [this](std::size_t maxBytes) { return readBody(maxBytes); };
    }
    request.onSession = [this] { noteSession(); };
    request.watchClient = [this] { return watchClient(); };
    busy_ = true;
    answerDeadline_ = steady_clock::now() + settings.answerTimeout;
    setDeadlineAt(answerDeadline_);
    HttpResponse response = co_await answer(request);
    request.bodyReader = nullptr;
    request.onSession = nullptr;
    request.watchClient = nullptr;
    if (std::exchange(clientGone_, nullptr) && !closed_) {
      // Ends the client's watch: its wait is the socket's one operation now.
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(stream_).cancel(ignored);
    }
    answerDeadline_ = steady_clock::time_point::max();
    if (closed_) co_return;

    if (response.status == 101 && response.upgrade && parser_.upgrade() && !failure && !closeRequested_) {
      handedOver_ = true;
      timer_.cancel();
      strangerSlot_.reset();  // an upgrade route checks its own token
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
    if (!co_await writeResponse(response, close, request.method() == "HEAD")) {
      closeSocket();
      co_return;
    }
    busy_ = false;
    answered_ = true;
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
// reset the connection, and the peer would lose the answer before reading it.
// So: close_notify (TLS), then the end of our sending, then what the peer
// still sends is read and dropped until it closes, goes quiet for the close
// deadline, or has sent settings.refusedBodyDrain bytes or for as long as a
// body may take: a client that streams a refused body right behind its head
// is read to its end and then reads the answer, slow or not.
template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::closeAfterAnswer() {
  const auto& settings = server_->settings();
  setDeadline(settings.closeTimeout);
  const auto drainEnd = steady_clock::now() + server_->phaseTimeout(settings.bodyTimeout);
  boost::system::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(stream_);
  if constexpr (kIsTls<Stream>) {
    // Sends close_notify, then waits for the peer's: it completes when the
    // peer closes, or fails on the rest of a refused body; either way the
    // raw bytes that follow are only drained.
    co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    ec = {};
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  ec = {};
  std::uint64_t drained = 0;
  while (!ec && !closed_ && drained <= settings.refusedBodyDrain) {
    drained += co_await socket.async_read_some(asio::buffer(readBuffer_.get(), kReadBufferSize),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) setDeadlineAt(std::min(drainEnd, steady_clock::now() + settings.closeTimeout));
  }
}

template class HttpConnection<PlainStream>;
template class HttpConnection<TlsStream>;

}  // namespace veltrix
