/*
 * Runs one upgraded WebSocket connection: run() answers the handshake and reads until an error,
 * while sends and closes become Ops that enqueue() brings onto the connection's executor and
 * pump() writes one at a time. The queue, flags and handlers have no lock and rely on that
 * executor; open_ is atomic because isOpen() reads it from any thread. tearDown() only closes the
 * socket, which makes the pending read fail, and the end of the read loop then calls ended() to
 * release what is held.
 */
#include "http/websocket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <exception>

#include "foundation/log.h"

namespace veltrix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

template <class Stream>
WebSocketSession<Stream>::WebSocketSession(Stream&& stream, std::string received, HttpRequest request,
                                           std::shared_ptr<void> keepAlive)
    : ws_(std::move(stream), std::move(received)),
      request_(std::move(request)),
      keepAlive_(std::move(keepAlive)),
      writeTimer_(ws_.get_executor()) {}

template <class Stream>
WebSocketSession<Stream>::~WebSocketSession() = default;

template <class Stream>
asio::any_io_executor WebSocketSession<Stream>::executor() const {
  // Beast's get_executor() is not a const member, hence the cast; nothing in the stream is
  // changed.
  return const_cast<websocket::stream<PrefixedStream<Stream>>&>(ws_).get_executor();
}

template <class Stream>
asio::awaitable<void> WebSocketSession<Stream>::run(std::shared_ptr<WebSocketUpgrade> upgrade,
                                                    std::vector<HttpRequest::Header> extraHeaders) {
  auto self = this->shared_from_this();
  // The options must be in place before async_accept(), which applies the timeouts to the
  // handshake and the decorator to its response.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([extraHeaders](websocket::response_type& response) {
    for (const auto& [name, value] : extraHeaders) response.set(name, value);
  }));
  ws_.read_message_max(upgrade->maxMessageSize);

  // The HTTP reader has already consumed the request head, so it is rebuilt for Beast, which then
  // reads no head from the stream.
  beast::http::request<beast::http::empty_body> handshake;
  handshake.method(beast::http::verb::get);
  handshake.target(request_.target());
  // Beast keeps the version as one number: HTTP/1.1 gives 1 * 10 + 1 = 11.
  handshake.version(request_.versionMajor * 10 + request_.versionMinor);
  for (const auto& [name, value] : request_.headers) handshake.insert(name, value);

  boost::system::error_code ec;
  co_await ws_.async_accept(handshake, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    Log().verbose("WebSocket handshake failed: " + ec.message());
    ended();
    co_return;
  }
  // Set before the action runs, so that isOpen() is already true inside it.
  open_ = true;
  if (upgrade->onUpgrade) {
    try {
      upgrade->onUpgrade(self);
    } catch (const std::exception& e) {
      Log().error(std::string("WebSocket upgrade action failed: ") + e.what());
      // No return is needed: on the closed socket the first read below fails and leads to ended().
      tearDown();
    }
  }

  beast::flat_buffer buffer;
  for (;;) {
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Binary messages, and texts that come before a handler is set, are read and dropped.
    if (ws_.got_text() && textHandler_) {
      try {
        textHandler_(beast::buffers_to_string(buffer.data()));
      } catch (const std::exception& e) {
        Log().error(std::string("WebSocket message handler failed: ") + e.what());
      }
    }
    // async_read() appends to the buffer, so without this the next message would arrive behind the
    // old one.
    buffer.consume(buffer.size());
  }
  // A close by either side, a reset and a message over the limit all end here.
  ended();
}

template <class Stream>
void WebSocketSession<Stream>::sendText(std::string text, Completion done) {
  enqueue(Op{false, std::move(text), 0, std::move(done)});
}

template <class Stream>
void WebSocketSession<Stream>::close(std::uint16_t code, Completion done) {
  enqueue(Op{true, {}, code, std::move(done)});
}

template <class Stream>
void WebSocketSession<Stream>::shutdown() {
  close(websocket::close_code::going_away, {});
}

template <class Stream>
void WebSocketSession<Stream>::onText(std::function<void(std::string)> handler) {
  asio::dispatch(executor(), [self = this->shared_from_this(), handler = std::move(handler)]() mutable {
    self->textHandler_ = std::move(handler);
  });
}

template <class Stream>
void WebSocketSession<Stream>::onClose(std::function<void()> handler) {
  asio::dispatch(executor(), [self = this->shared_from_this(), handler = std::move(handler)]() mutable {
    if (self->ended_) {
      handler();
    } else {
      self->closeHandlers_.push_back(std::move(handler));
    }
  });
}

template <class Stream>
void WebSocketSession<Stream>::enqueue(Op op) {
  // dispatch() runs the lambda at once when the caller is already on the executor, so a send from
  // a handler may start writing before sendText() returns.
  asio::dispatch(executor(), [self = this->shared_from_this(), op = std::move(op)]() mutable {
    if (self->ended_ || self->closing_) {
      if (op.done) op.done(asio::error::not_connected);
      return;
    }
    // A close is queued whatever the limits say. For a text, the frame in flight no longer counts,
    // as pump() has taken it out: with 1023 waiting one more is accepted, with 1024 it is refused.
    if (op.isClose) {
      self->closing_ = true;
      self->open_ = false;
    } else if (self->queue_.size() + 1 > kMaxQueuedMessages ||
               self->queuedBytes_ + op.text.size() > kMaxQueuedBytes) {
      Log().warning("WebSocket client is not reading (" + std::to_string(self->queue_.size()) + " messages, " +
                    std::to_string(self->queuedBytes_) + " bytes waiting); closing it");
      if (op.done) op.done(asio::error::no_buffer_space);
      self->tearDown();
      return;
    }
    self->queuedBytes_ += op.text.size();
    self->queue_.push_back(std::move(op));
    self->pump();
  });
}

template <class Stream>
void WebSocketSession<Stream>::pump() {
  // Beast allows one write at a time; finish calls pump() again for the next Op.
  if (writing_ || queue_.empty()) return;
  // The write only refers to the text, so current_ keeps it alive until the completion.
  current_ = std::make_shared<Op>(std::move(queue_.front()));
  queue_.pop_front();
  queuedBytes_ -= current_->text.size();
  writing_ = true;
  watchWrite();
  auto finish = [self = this->shared_from_this()](boost::system::error_code ec) {
    self->writing_ = false;
    // cancel() cannot call back a timer completion that is already queued; the new serial lets
    // watchWrite() recognise it as belonging to an earlier write.
    ++self->writeSerial_;
    self->writeTimer_.cancel();
    // Taken out first, because `done` may call sendText(), which can run pump() at once and fill
    // current_ anew.
    auto op = std::move(self->current_);
    // Beast leaves the stream unusable after a failed write: end the connection.
    if (ec) self->tearDown();
    if (op->done) op->done(ec);
    // ended() leaves the queue alone while a write is in flight, so its waiting Ops are answered
    // here, after the write's own `done`.
    if (self->ended_) {
      for (auto& waiting : self->queue_) {
        if (waiting.done) waiting.done(asio::error::not_connected);
      }
      self->queue_.clear();
      self->queuedBytes_ = 0;
    } else {
      self->pump();
    }
  };
  if (current_->isClose) {
    ws_.async_close(websocket::close_reason(current_->code), std::move(finish));
  } else {
    ws_.text(true);
    ws_.async_write(asio::buffer(current_->text),
                    [finish = std::move(finish)](boost::system::error_code ec, std::size_t) { finish(ec); });
  }
}

// Ends the connection when the write in flight has not completed in time: a
// client that stops reading would otherwise hold its queue until the idle
// time-out.
template <class Stream>
void WebSocketSession<Stream>::watchWrite() {
  writeTimer_.expires_after(kWriteTimeout);
  writeTimer_.async_wait([self = this->shared_from_this(), serial = writeSerial_](boost::system::error_code ec) {
    // Acts only if the wait ran its full time and the same write is still in flight.
    if (ec || self->writeSerial_ != serial || !self->writing_) return;
    Log().warning("WebSocket write made no progress for " + std::to_string(kWriteTimeout.count()) +
                  " s; closing the client");
    self->tearDown();
  });
}

template <class Stream>
void WebSocketSession<Stream>::tearDown() {
  open_ = false;
  boost::system::error_code ignored;
  // Closes the socket without a close frame. Errors are ignored, so a second call, such as the one
  // from ended(), does no harm.
  beast::get_lowest_layer(ws_).close(ignored);
}

template <class Stream>
void WebSocketSession<Stream>::ended() {
  if (ended_) return;
  ended_ = true;
  open_ = false;
  tearDown();
  // With a write in flight, its completion empties the queue instead, which keeps the `done` calls
  // in queue order.
  if (!writing_) {
    for (auto& waiting : queue_) {
      if (waiting.done) waiting.done(asio::error::not_connected);
    }
    queue_.clear();
    queuedBytes_ = 0;
  }
  writeTimer_.cancel();
  // ended_ is already set, so a handler that calls onClose() has the new one run directly and does
  // not change the list being walked.
  auto handlers = std::move(closeHandlers_);
  for (auto& handler : handlers) {
    try {
      handler();
    } catch (const std::exception& e) {
      Log().error(std::string("WebSocket close handler failed: ") + e.what());
    }
  }
  // A text handler may hold a shared_ptr to this session; dropping it breaks that cycle.
  textHandler_ = nullptr;
  keepAlive_.reset();
}

// The member bodies are visible only here, so another transport needs a line here and an extern
// one in the header.
template class WebSocketSession<PlainStream>;
template class WebSocketSession<TlsStream>;

}  // namespace veltrix
