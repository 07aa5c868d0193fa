#include "server/http_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <array>
#include <exception>
#include <type_traits>

#include "foundation/log.h"
#include "server/content_coding.h"
#include "server/http_error.h"
#include "server/http_server.h"
#include "server/websocket_session.h"

namespace veltrix {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;
}  // namespace

template <class Stream>
HttpConnection<Stream>::HttpConnection(Stream&& stream, std::shared_ptr<HttpServer> server)
    : stream_(std::move(stream)),
      server_(std::move(server)),
      keepAlive_(server_->activityToken()),
      timer_(stream_.get_executor()),
      deadline_(steady_clock::time_point::max()),
      parser_(server_->settings().limits) {
  timer_.expires_at(deadline_);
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

template <class Stream>
void HttpConnection<Stream>::setDeadline(std::chrono::milliseconds fromNow) {
  deadline_ = steady_clock::now() + fromNow;
  timer_.expires_at(deadline_);  // wakes the watchdog, which waits again
}

template <class Stream>
void HttpConnection<Stream>::clearDeadline() {
  deadline_ = steady_clock::time_point::max();
  timer_.expires_at(deadline_);
}

template <class Stream>
void HttpConnection<Stream>::closeSocket() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  if (!handedOver_) boost::beast::get_lowest_layer(stream_).close(ignored);
  timer_.cancel();
  keepAlive_.reset();
}

template <class Stream>
asio::awaitable<void> HttpConnection<Stream>::watchdog() {
  auto self = this->shared_from_this();
  while (!closed_ && !handedOver_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_ || handedOver_) break;
    if (steady_clock::now() >= deadline_) {
      closeSocket();
      break;
    }
  }
}

template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::readSome() {
  std::array<char, 16 * 1024> buffer;
  boost::system::error_code ec;
  const std::size_t n =
      co_await stream_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  input_.append(buffer.data(), n);
  co_return !ec || n > 0;
}

template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::writeAll(const std::string& head, const std::string& body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  boost::system::error_code ec;
  co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Reads until the current message is complete or has failed. False when the
// peer went away (or the watchdog closed the socket) first.
template <class Stream>
asio::awaitable<bool> HttpConnection<Stream>::readMessage() {
  const auto& settings = server_->settings();
  setDeadline(settings.idleTimeout);
  bool headTimed = false;
  bool continueSent = false;
  while (!parser_.messageComplete() && !parser_.error()) {
    if (input_.empty() && !co_await readSome()) co_return false;
    input_.erase(0, parser_.feed(input_));
    if (parser_.started() && !parser_.headComplete() && !headTimed) {
      setDeadline(settings.headerTimeout);
      headTimed = true;
    }
    if (parser_.headComplete() && !parser_.messageComplete() && !parser_.error()) {
      setDeadline(settings.bodyTimeout);
      if (parser_.expectsContinue() && !continueSent) {
        continueSent = true;
        if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n", {})) co_return false;
      }
    }
  }
  co_return true;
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
asio::awaitable<void> HttpConnection<Stream>::run() {
  auto self = this->shared_from_this();
  const auto& settings = server_->settings();
  boost::system::error_code ec;

  if constexpr (kIsTls<Stream>) {
    setDeadline(settings.tlsHandshakeTimeout);
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      closeSocket();
      co_return;
    }
  }

  for (;;) {
    if (!co_await readMessage()) {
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
    busy_ = true;
    clearDeadline();
    HttpResponse response = co_await answer(request);

    if (response.status == 101 && response.upgrade && parser_.upgrade() && !failure && !closeRequested_) {
      handedOver_ = true;
      timer_.cancel();
      auto session =
          std::make_shared<WebSocketSession<Stream>>(std::move(stream_), std::move(request), keepAlive_);
      keepAlive_.reset();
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

    const bool close = failure.has_value() || !parser_.keepAlive() || parser_.upgrade() || closeRequested_;
    setDeadline(settings.writeTimeout);
    if (!co_await writeAll(serializeResponseHead(response, close), response.body)) {
      closeSocket();
      co_return;
    }
    busy_ = false;
    if (close) {
      co_await closeAfterAnswer();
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
    // Sends close_notify and waits for the peer's (or the deadline).
    co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    stream_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> sink;
    while (!ec && !closed_) {
      co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

template class HttpConnection<PlainStream>;
template class HttpConnection<TlsStream>;

}  // namespace veltrix
