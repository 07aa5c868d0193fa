#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "http/http_parser.h"
#include "http/middleware.h"
#include "http/request_log_throttle.h"
#include "http/server_connection.h"

namespace veltrix {

struct HttpServerSettings {
  boost::asio::ip::tcp::endpoint endpoint;
  // The TLS configuration; none means plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  HttpParser::Limits limits;
  // Response compression (gzip, deflate) when the client accepts it.
  bool compressResponses = false;
  // Loops of one thread each that connections are spread over in turn; with
  // none, each connection runs on a strand of its own on the server's
  // executor.
  std::vector<boost::asio::any_io_executor> connectionExecutors;
  // Live connections (WebSocket sessions included) and, among them, those
  // still in their TLS handshake. A newcomer over either cap makes room: the
  // connection that has done least is closed (one whose TLS hello is not yet
  // whole, then an unfinished head, then a handshake stalled past the hello,
  // then the one idle longest; never one that is busy). Only when none can be
  // closed is the newcomer refused. Memory stays bounded by the connection cap.
  std::size_t maxConnections = 1024;
  std::size_t maxHandshakes = 512;
  // While either count is at least half its cap, a new handshake, head or
  // wait for a request gets at most this long.
  std::chrono::milliseconds pressuredTimeout{2'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds headerTimeout{30'000};      // first byte to the end of the head
  std::chrono::milliseconds bodyTimeout{60'000};        // the whole body, from when it is asked for
  std::chrono::milliseconds idleTimeout{60'000};        // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{60'000};       // one whole answer
  std::chrono::milliseconds closeTimeout{2'000};        // orderly close after the last answer
  // Where the lines clients can cause (the caps, failed connections) go.
  std::shared_ptr<RequestLogThrottle> clientLog = std::make_shared<RequestLogThrottle>();
};

// One listening HTTP(S) server: the listener, its TLS configuration, the
// middleware chain in front of the router, and its live connections.
// Each connection runs on one of the settings' one-thread loops, or else on a
// strand of its own on the given executor.
//
// Life: listen() (throws when the address cannot be bound), then
// startAccepting(); shutdown() ends it. A shut-down server is not reused.
// Connections keep the server object alive while they run.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(boost::asio::any_io_executor executor, HttpServerSettings settings,
             std::shared_ptr<const MiddlewareChain> chain);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens, binds (SO_REUSEADDR) and listens. Throws boost::system::system_error.
  void listen();
  // The bound port (useful when binding port 0).
  unsigned short localPort() const;
  void startAccepting();

  // Stops accepting, closes idle connections at once, lets busy ones finish
  // their current answer, sends WebSocket clients a 1001 close, and completes
  // when every connection has ended. May be awaited from any executor.
  boost::asio::awaitable<void> shutdown();

  const HttpServerSettings& settings() const { return settings_; }
  const MiddlewareChain& chain() const { return *chain_; }

  // Connections call these: a token held while a connection lives (it counts
  // towards maxConnections), one held during its TLS handshake (towards
  // maxHandshakes), and the registration that lets shutdown() reach it.
  std::shared_ptr<void> activityToken();
  std::shared_ptr<void> handshakeToken();
  void track(std::weak_ptr<ServerConnection> connection);

  // Live connections and connections in their TLS handshake, now.
  std::size_t connectionCount() const;
  std::size_t handshakeCount() const;

  // `normal`, or pressuredTimeout when that is shorter and the server is
  // near one of its caps. Any thread.
  std::chrono::milliseconds phaseTimeout(std::chrono::milliseconds normal) const;

 private:
  struct Latch;
  struct Counters;
  boost::asio::awaitable<void> acceptLoop();
  void startConnection(boost::asio::ip::tcp::socket socket);
  bool makeRoom(bool handshakesOnly);
  void clientWarning(const std::string& key, const std::string& line);
  boost::asio::any_io_executor nextConnectionExecutor();

  boost::asio::any_io_executor executor_;
  HttpServerSettings settings_;
  std::shared_ptr<const MiddlewareChain> chain_;
  boost::asio::strand<boost::asio::any_io_executor> acceptStrand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Latch> latch_;
  std::shared_ptr<Counters> counters_;
  // On the accept strand:
  std::size_t nextLoop_ = 0;
  bool atCap_ = false;
  bool refusedAtCap_ = false;

  std::mutex mutex_;
  bool stopping_ = false;
  std::shared_ptr<void> activity_;
  std::vector<std::weak_ptr<ServerConnection>> connections_;
};

}  // namespace veltrix
