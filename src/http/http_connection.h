#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/cancel_signal.h"
#include "http/http_error.h"
#include "http/http_parser.h"
#include "http/server_connection.h"

namespace veltrix {

class ConnectionHost;
class HttpResponse;
class FileBody;

// One accepted HTTP/1.1 connection: the TLS handshake (for TlsStream), then
// requests read with HttpParser and answered through the server's middleware
// chain, one at a time, keep-alive and pipelining included. A 101 answer with
// a WebSocket upgrade moves the transport into a WebSocketSession.
//
// The chain runs on the head alone: a body is read only when the router has
// found the request's route (HttpRequest::readBody, up to the route's limit),
// and "100 Continue" goes out only then. A body that nobody read is dropped
// afterwards when it is small and declared, else the connection ends after
// the answer, so a refused request never has its body held in memory.
//
// Everything runs on the transport's strand; a watchdog closes the socket
// when the current phase (handshake, head, body, dropped body, idle wait,
// write, the route's answer) overruns. Each phase has one deadline from its
// start; more bytes do not extend it. While the server is near one of its
// caps, every phase but the route's answer gets a shorter deadline, and the
// server may close a connection that has stalled (in a handshake, a head, a
// whole head whose body has not begun, a keep-alive wait) or that no session
// vouches for to make room for a newcomer (evict()); standing() tells it
// where the connection is and since when.
//
// A route may ask to hear when its client goes (HttpRequest::clientGone());
// the connection then watches the socket while the answer is awaited, and
// a client that ends its side, or resets the connection, has gone: the
// connection closes and the signal fires. Any other close fires it too.
//
// A HEAD request is answered as its GET would be, without the body.
template <class Stream>
class HttpConnection final : public ServerConnection,
                             public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Stream&& stream, std::shared_ptr<ConnectionHost> server);
  ~HttpConnection() override;

  // Starts serving. Call once.
  void start();
  void shutdown() override;
  Standing standing() const override;
  bool helloArrived() const override;
  bool evict(bool evenBusy) override;

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> watchdog();
  boost::asio::awaitable<bool> readHead();
  boost::asio::awaitable<void> readBody(std::size_t maxBytes);
  boost::asio::awaitable<bool> dropBody();
  HttpError bodyError() const;
  boost::asio::awaitable<bool> readSome();
  boost::asio::awaitable<bool> writeAll(const std::string& head, const std::string& body);
  boost::asio::awaitable<bool> writeResponse(const HttpResponse& response, bool close, bool headOnly);
  boost::asio::awaitable<bool> writeFile(const FileBody& file);
  boost::asio::awaitable<void> closeAfterAnswer();
  boost::asio::awaitable<HttpResponse> answer(HttpRequest& request);
  void stand(ConnectionStanding standing);
  void noteSession();
  static void noteHandshakeStep(const SSL* ssl, int where, int ret);
  void setDeadline(std::chrono::milliseconds fromNow);
  void setDeadlineAt(std::chrono::steady_clock::time_point at);
  void closeSocket();
  std::shared_ptr<CancelSignal> watchClient();
  boost::asio::awaitable<void> watchPeer(std::shared_ptr<CancelSignal> gone);
  bool peerHungUp() const;

  Stream stream_;
  std::shared_ptr<ConnectionHost> server_;
  std::shared_ptr<void> keepAlive_;
  std::shared_ptr<void> handshakeSlot_;
  std::shared_ptr<void> strangerSlot_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  // While the chain answers a request: when its answer must be there.
  std::chrono::steady_clock::time_point answerDeadline_;
  // The handshake's usual deadline while a shorter one holds for the hello.
  std::optional<std::chrono::steady_clock::time_point> helloDeadline_;
  static constexpr std::size_t kReadBufferSize = 16 * 1024;

  HttpParser parser_;
  std::unique_ptr<char[]> readBuffer_;
  std::string input_;
  std::optional<boost::asio::ip::tcp::endpoint> peer_;
  // While the chain answers, when a route asked: fires when the client goes.
  std::shared_ptr<CancelSignal> clientGone_;
  bool busy_ = false;
  bool closeRequested_ = false;
  bool closed_ = false;
  bool handedOver_ = false;
  // An answer has gone out: a wait for a request is a keep-alive wait.
  bool answered_ = false;
  // Read by the server from its accept strand.
  const int descriptor_;
  std::atomic<int> standing_;
  std::atomic<std::int64_t> since_;
  std::atomic<bool> evicted_{false};
  std::atomic<bool> stranger_{true};
  mutable std::atomic<bool> helloSeen_{false};
};

extern template class HttpConnection<PlainStream>;
extern template class HttpConnection<TlsStream>;

}  // namespace veltrix
