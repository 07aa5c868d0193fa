#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "http/http_request.h"
#include "http/prefixed_stream.h"
#include "http/server_connection.h"
#include "http/websocket_connection.h"

namespace veltrix {

// A WebSocket connection over Beast, after an HTTP upgrade: it owns the
// transport moved out of the HTTP connection. Every operation runs on the
// transport's strand; the public ones post there. The session keeps itself
// alive (through its read loop) until the connection has ended.
template <class Stream>
class WebSocketSession final : public WebSocketConnection,
                               public ServerConnection,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  // A client that does not read is closed rather than queued for without
  // bound: when its queue would pass either limit, or a write of it makes no
  // progress for kWriteTimeout.
  static constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxQueuedMessages = 1024;
  static constexpr std::chrono::seconds kWriteTimeout{30};

  // `received` holds what the client sent behind the upgrade request and the
  // HTTP reader has already taken from `stream`: it is read before anything
  // else. `keepAlive` is held until the session ends (the server's count of
  // live connections).
  WebSocketSession(Stream&& stream, std::string received, HttpRequest request, std::shared_ptr<void> keepAlive);
  ~WebSocketSession() override;

  // Answers the handshake (with `extraHeaders` on the 101), hands the session
  // to `upgrade.onUpgrade`, then reads until the end. Call once, on the strand.
  boost::asio::awaitable<void> run(std::shared_ptr<WebSocketUpgrade> upgrade,
                                   std::vector<HttpRequest::Header> extraHeaders);

  void sendText(std::string text, Completion done) override;
  void close(std::uint16_t code, Completion done) override;
  bool isOpen() const override { return open_.load(); }
  void onText(std::function<void(std::string)> handler) override;
  void onClose(std::function<void()> handler) override;
  const HttpRequest& request() const override { return request_; }
  boost::asio::any_io_executor executor() const override;

  void shutdown() override;

 private:
  struct Op {
    bool isClose = false;
    std::string text;
    std::uint16_t code = 0;
    Completion done;
  };

  void enqueue(Op op);
  void pump();
  void watchWrite();
  void ended();
  void tearDown();

  boost::beast::websocket::stream<PrefixedStream<Stream>> ws_;
  HttpRequest request_;
  std::shared_ptr<void> keepAlive_;
  std::atomic<bool> open_{false};
  bool closing_ = false;
  bool ended_ = false;
  bool writing_ = false;
  std::deque<Op> queue_;
  std::size_t queuedBytes_ = 0;
  std::shared_ptr<Op> current_;
  boost::asio::steady_timer writeTimer_;
  std::uint64_t writeSerial_ = 0;
  std::function<void(std::string)> textHandler_;
  std::vector<std::function<void()>> closeHandlers_;
};

extern template class WebSocketSession<PlainStream>;
extern template class WebSocketSession<TlsStream>;

}  // namespace veltrix
