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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http/closing_order.h"
#include "http/connection_host.h"
#include "http/http_server_settings.h"
#include "http/middleware.h"
#include "http/server_connection.h"

namespace veltrix {

// One listening HTTP(S) server: the listener, its TLS configuration, the
// middleware chain in front of the router, and its live connections.
// Each connection runs on one of the settings' one-thread loops, or else on a
// strand of its own on the given executor.
//
// Life: listen() (throws when the address cannot be bound), then
// startAccepting(); shutdown() ends it. A shut-down server is not reused.
// Connections keep the server object alive while they run.
class HttpServer : public ConnectionHost, public std::enable_shared_from_this<HttpServer> {
 public:
  // Throws std::invalid_argument when `settings` has no blocking threads.
  HttpServer(boost::asio::any_io_executor executor, HttpServerSettings settings,
             std::shared_ptr<const MiddlewareChain> chain);
  ~HttpServer() override;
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

  const HttpServerSettings& settings() const override { return settings_; }
  const MiddlewareChain& chain() const override { return *chain_; }

  // Connections call these: a token held while a connection lives (it counts
  // towards maxConnections), one held during its TLS handshake (towards
  // maxHandshakes), one held while no request on it has carried a session
  // (towards maxStrangers), and the registration that lets shutdown() reach it.
  std::shared_ptr<void> activityToken() override;
  std::shared_ptr<void> handshakeToken() override;
  std::shared_ptr<void> strangerToken() override;
  void track(std::weak_ptr<ServerConnection> connection) override;

  // Live connections, connections in their TLS handshake, and strangers, now.
  std::size_t connectionCount() const;
  std::size_t handshakeCount() const;
  std::size_t strangerCount() const;

  // `normal`, or pressuredTimeout when that is shorter and the server is
  // near one of its caps. Any thread.
  std::chrono::milliseconds phaseTimeout(std::chrono::milliseconds normal) const override;

 private:
  struct Latch;
  struct Counters;
  boost::asio::awaitable<void> acceptLoop();
  struct Waiting;
  enum class Placement { admit, wait, refuse };
  // Whether a newcomer that came at `arrived` may come in now (room made
  // for it over a cap), must wait for room, or is refused.
  Placement place(std::chrono::steady_clock::time_point arrived);
  // Over a cap, makes room for the newcomer first, or sets it aside to wait
  // for room, or refuses it; then starts its connection.
  boost::asio::awaitable<void> admit(boost::asio::ip::tcp::socket socket);
  void setAside(boost::asio::ip::tcp::socket socket, std::chrono::steady_clock::time_point arrived);
  boost::asio::awaitable<void> drainLobby();
  void startConnection(boost::asio::ip::tcp::socket socket);
  bool stopping();
  struct RoomMade {
    bool made = false;
    // When a connection passed over for its first moments leaves them.
    std::optional<std::chrono::steady_clock::time_point> later;
  };
  // Closes the first connection of the closing order that can be closed.
  RoomMade makeRoom(ClosingOrder::Room room, bool pressed);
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
  // Newcomers that wait for room aside (their client had sent nothing yet),
  // at most twice maxConnections of them, and whether they are being let in.
  std::deque<std::shared_ptr<Waiting>> lobby_;
  bool draining_ = false;
  // The accept loop holds a newcomer whose bytes are there until there is room.
  bool holding_ = false;

  std::mutex mutex_;
  bool stopping_ = false;
  std::shared_ptr<void> activity_;
  std::vector<std::weak_ptr<ServerConnection>> connections_;
};

}  // namespace veltrix
