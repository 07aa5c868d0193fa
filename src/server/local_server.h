#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/tls_material.h"
#include "server/concurrent_dict.h"
#include "server/endpoint.h"
#include "server/session_store.h"

namespace veltrix {

class EventLoop;
class HttpServer;
class Middleware;
class RequestLogThrottle;
class Router;
class WebSocketClients;
class WorkerThreads;

// The server's TLS material, fetched at each start. Answers none (or throws)
// when there is none to be had; the server then speaks plain HTTP.
using TlsMaterialProvider = std::function<std::optional<TlsMaterial>()>;

// The loopback HTTPS and WebSocket server through which the Office add-in and
// the hosted page reach the application. Always held in a shared_ptr
// (create()); handlers and middleware hold it weakly.
//
// Threads: create(), registerEndPoint() and the owner setters run on the main
// thread; start() and stop() are coroutines for the event loop, run one at a
// time by their caller (each awaited before the next). Requests are served on
// the event loop's threads, which read the owner fields; those are guarded.
class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  static constexpr std::size_t kMaxBodySize = 30'000'001;
  static constexpr int kPortWindow = 100;

  struct Options {
    // The TLS material; without it the server speaks plain HTTP.
    TlsMaterialProvider tlsMaterial;
    // The event channel's clients, told of the stop; none means no clients.
    std::shared_ptr<WebSocketClients> webSocketClients;
    // The authentication middleware, last in the chain before the routes.
    std::function<std::shared_ptr<Middleware>(std::weak_ptr<LocalServer>)> authentication;
    // The routes of the session handshake, mounted before the endpoints'.
    std::function<void(Router&, std::weak_ptr<LocalServer>)> sessionRoutes;
    // Where the listener, the starts and stops run; required.
    boost::asio::any_io_executor executor;
    // The one-thread loops that connections are spread over; none: they run
    // on strands of `executor`.
    std::vector<boost::asio::any_io_executor> connectionExecutors;
    // Where work that blocks on a request's behalf runs, off the I/O
    // threads; required.
    boost::asio::any_io_executor blocking;

    // Runs the server on `loop`, its blocking work on `blocking`; both must
    // outlive the server.
    void runOn(EventLoop& loop, WorkerThreads& blocking);
    // Response compression stays off unless configured.
    bool compressResponses = false;
    std::chrono::milliseconds shutdownLimit{2000};
    int shutdownEventTimeoutMs = 500;
  };

  // Chooses the port with findFreePort(port). Starts nothing.
  static std::shared_ptr<LocalServer> create(int port, Options options);
  static std::shared_ptr<LocalServer> create(int port);
  // Stop before dropping the last reference; a server dropped while running
  // is shut down in the background.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int startPort() const { return startPort_; }
  int port() const { return port_; }

  // Keeps `endPoint` under its key unless the key is taken (then logs and
  // ignores it). Endpoints registered while running are mounted at the next start.
  void registerEndPoint(std::shared_ptr<IEndPoint> endPoint);

  // Binds 127.0.0.1:port() and serves. Never throws: a failure is logged and
  // leaves the server stopped. Call only while not running.
  boost::asio::awaitable<void> start();
  // Tells WebSocket clients, closes them and shuts down, waiting at most
  // shutdownLimit for the shutdown (which goes on in the background after
  // that). Returns at once when not running.
  boost::asio::awaitable<void> stop();
  // True from a successful start until stop(). Any thread.
  bool isRunning() const;

  // Owner fields; any thread.
  std::string origin() const;
  void setOrigin(std::string origin);
  std::optional<std::string> email() const;
  void setEmail(std::optional<std::string> email);
  bool signedIn() const;
  void setSignedIn(bool signedIn);

  // The bounds on what outside clients can make the server log: request
  // lines and every other line a client's request or connection causes go
  // through it (RequestLogThrottle::write). Any thread.
  const std::shared_ptr<RequestLogThrottle>& clientLog() const { return clientLog_; }

  // The registered sessions; a server rebuilt on another port starts empty.
  SessionStore& sessions() { return sessions_; }
  // The nonce tables of the session handshake.
  ConcurrentDict<std::string, std::chrono::system_clock::time_point>& pendingNonces() { return pendingNonces_; }
  ConcurrentDict<std::string, std::string>& noncePrivateKeys() { return noncePrivateKeys_; }

  // The first port of start … start+99 (within 1 … 65535) that 127.0.0.1 can
  // bind at this moment; `start` itself when none can.
  static int findFreePort(int start);

 private:
  LocalServer(int port, Options options);
  std::shared_ptr<HttpServer> configure();
  std::shared_ptr<HttpServer> app() const;
  void setApp(std::shared_ptr<HttpServer> app);

  const int startPort_;
  const int port_;
  Options options_;
  // The event loop's one-thread loops, when the server runs on it.
  std::vector<std::shared_ptr<IEndPoint>> endPoints_;  // in registration order
  const std::shared_ptr<RequestLogThrottle> clientLog_;

  mutable std::mutex mutex_;  // guards what follows
  std::shared_ptr<HttpServer> app_;
  std::string origin_ = "https://localhost:3000";
  std::optional<std::string> email_;
  bool signedIn_ = true;

  SessionStore sessions_;
  ConcurrentDict<std::string, std::chrono::system_clock::time_point> pendingNonces_;
  ConcurrentDict<std::string, std::string> noncePrivateKeys_;
};

}  // namespace veltrix
