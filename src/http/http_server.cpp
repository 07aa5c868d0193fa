#include "http/http_server.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "http/http_connection.h"

namespace veltrix {

namespace asio = boost::asio;
using asio::ip::tcp;

// Completes its waiters once the last activity token is gone.
struct HttpServer::Latch {
  std::mutex mutex;
  bool done = false;
  std::vector<std::function<void()>> waiters;

  void fire() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex);
      done = true;
      ready.swap(waiters);
    }
    for (auto& waiter : ready) waiter();
  }

  // Calls `waiter` once done (at once when already done).
  void whenDone(std::function<void()> waiter) {
    {
      std::lock_guard lock(mutex);
      if (!done) {
        waiters.push_back(std::move(waiter));
        return;
      }
    }
    waiter();
  }
};

// Counts live connections. When a burst of connections has drained, the heap
// they used is handed back to the system: glibc keeps freed arenas otherwise,
// and RSS would stay at the burst's peak. The trim runs on the blocking
// threads.
struct HttpServer::Counters {
  static constexpr std::size_t kTrimAfterPeak = 64;

  explicit Counters(asio::any_io_executor blocking) : blocking(std::move(blocking)) {}

  const asio::any_io_executor blocking;

  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> strangers{0};
  std::mutex mutex;
  std::size_t peak = 0;

  void opened() {
    const std::size_t now = ++connections;
    std::lock_guard lock(mutex);
    peak = std::max(peak, now);
  }

  void closed() {
    const std::size_t now = --connections;
    {
      std::lock_guard lock(mutex);
      if (peak < kTrimAfterPeak || now > peak / 4) return;
      peak = now;
    }
    asio::post(blocking, [] { ::malloc_trim(0); });
  }

};

HttpServer::HttpServer(asio::any_io_executor executor, HttpServerSettings settings,
                       std::shared_ptr<const MiddlewareChain> chain)
    : executor_(executor),
      settings_(std::move(settings)),
      chain_(std::move(chain)),
      acceptStrand_(asio::make_strand(executor)),
      acceptor_(acceptStrand_),
      latch_(std::make_shared<Latch>()),
      counters_(std::make_shared<Counters>(settings_.blocking)) {
  if (!settings_.blocking) throw std::invalid_argument("HttpServer: no threads for blocking work");
  activity_ = std::shared_ptr<void>(nullptr, [latch = latch_](void*) { latch->fire(); });
}

HttpServer::~HttpServer() = default;

void HttpServer::listen() {
  acceptor_.open(settings_.endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(settings_.endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

unsigned short HttpServer::localPort() const {
  boost::system::error_code ec;
  const auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::startAccepting() {
  asio::co_spawn(acceptStrand_, acceptLoop(), asio::detached);
}

std::shared_ptr<void> HttpServer::activityToken() {
  std::shared_ptr<void> activity;
  {
    std::lock_guard lock(mutex_);
    activity = activity_;
  }
  counters_->opened();
  return std::shared_ptr<void>(nullptr, [activity, counters = counters_](void*) { counters->closed(); });
}

std::shared_ptr<void> HttpServer::handshakeToken() {
  ++counters_->handshakes;
  return std::shared_ptr<void>(nullptr, [counters = counters_](void*) { --counters->handshakes; });
}

std::shared_ptr<void> HttpServer::strangerToken() {
  ++counters_->strangers;
  return std::shared_ptr<void>(nullptr, [counters = counters_](void*) { --counters->strangers; });
}

std::size_t HttpServer::connectionCount() const { return counters_->connections.load(); }

std::size_t HttpServer::handshakeCount() const { return counters_->handshakes.load(); }

std::size_t HttpServer::strangerCount() const { return counters_->strangers.load(); }

void HttpServer::track(std::weak_ptr<ServerConnection> connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(std::move(connection));
}

asio::awaitable<void> HttpServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(nextConnectionExecutor());
    boost::system::error_code ec;
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
    }
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      Log().warning("LocalServer: accept failed: " + ec.message());
      asio::steady_timer pause(acceptStrand_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    startConnection(std::move(socket));
  }
}

asio::any_io_executor HttpServer::nextConnectionExecutor() {
  const auto& loops = settings_.connectionExecutors;
  if (loops.empty()) return asio::make_strand(executor_);
  nextLoop_ = (nextLoop_ + 1) % loops.size();
  return loops[nextLoop_];
}

namespace {
// Connections chosen to make room may turn busy before they close; at most
// this many newcomers are let in over the connection cap meanwhile.
constexpr std::size_t kOverCap = 64;
// A TLS handshake past the client's hello that takes longer has stalled.
constexpr auto kStalledHandshake = std::chrono::seconds(1);
constexpr int kHellosLookedAt = 16;
}  // namespace

std::chrono::milliseconds HttpServer::phaseTimeout(std::chrono::milliseconds normal) const {
  const bool pressed = counters_->connections.load() * 2 >= settings_.maxConnections ||
                       (settings_.tls && counters_->handshakes.load() * 2 >= settings_.maxHandshakes);
  return pressed ? std::min(normal, settings_.pressuredTimeout) : normal;
}

void HttpServer::clientWarning(const std::string& key, const std::string& line) {
  if (settings_.clientLog) {
    settings_.clientLog->write(LogLevel::warning, line, key, false, executor_);
  } else {
    Log().warning(line);
  }
}

bool HttpServer::makeRoom(Room room) {
  // A handshake past the client's hello is closed only once it has stalled,
  // and one whose hello has arrived whole not at all: a burst of genuine
  // clients then waits its turn instead of cutting each other short.
  const auto stalledBefore = std::chrono::steady_clock::now() - kStalledHandshake;
  using Candidate = std::pair<ServerConnection::Standing, std::shared_ptr<ServerConnection>>;
  std::vector<Candidate> candidates;
  // Strangers whose request has not finished: closed, oldest first, only
  // when nothing else can be.
  std::vector<Candidate> busyStrangers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : connections_) {
      auto connection = weak.lock();
      if (!connection) continue;
      const auto standing = connection->standing();
      if (room == Room::stranger && !standing.stranger) continue;
      if (standing.standing == ConnectionStanding::busy) {
        if (standing.stranger && room != Room::handshake) busyStrangers.emplace_back(standing, std::move(connection));
        continue;
      }
      if (standing.standing == ConnectionStanding::handshaking && standing.since > stalledBefore) continue;
      if (room == Room::handshake && standing.standing != ConnectionStanding::helloPending &&
          standing.standing != ConnectionStanding::handshaking) {
        continue;
      }
      candidates.emplace_back(standing, std::move(connection));
    }
  }
  const auto doneLess = [](const Candidate& a, const Candidate& b) {
    return a.first.standing != b.first.standing ? a.first.standing < b.first.standing : a.first.since < b.first.since;
  };
  // Handshakes whose client has sent its part (the hello, the next flight)
  // are passed over: only the server is slow with them. Looking costs a
  // system call, so only the first few in line not known to have their
  // hello are looked at, and the rest of the handshakes are passed over.
  std::sort(candidates.begin(), candidates.end(), doneLess);
  int looked = 0;
  for (const auto& [standing, connection] : candidates) {
    const bool handshake = standing.standing == ConnectionStanding::helloPending ||
                           standing.standing == ConnectionStanding::handshaking;
    if (handshake && (standing.helloSeen || looked++ >= kHellosLookedAt || connection->helloArrived())) continue;
    if (connection->evict(false)) return true;
  }
  if (!candidates.empty() || busyStrangers.empty()) return false;
  const auto oldest = std::min_element(busyStrangers.begin(), busyStrangers.end(), [](const auto& a, const auto& b) {
    return a.first.since < b.first.since;
  });
  return oldest->second->evict(true);
}

void HttpServer::startConnection(tcp::socket socket) {
  // Small answers go out at once instead of waiting for the client's
  // delayed acknowledgement of the previous segment.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  const std::size_t connections = counters_->connections.load();
  const std::size_t handshakes = counters_->handshakes.load();
  const bool handshakesFull = settings_.tls && handshakes >= settings_.maxHandshakes;
  const bool connectionsFull = connections >= settings_.maxConnections;
  // Every newcomer is a stranger until its first request carries a session.
  const bool strangersFull = counters_->strangers.load() >= settings_.maxStrangers;
  bool refuse = false;
  if (handshakesFull || connectionsFull) {
    // Closing a handshake frees a place under every cap.
    // While strangers hold their share, only a stranger makes room: the rest
    // of the cap stays with registered clients.
    refuse = connections >= settings_.maxConnections + kOverCap ||
             !makeRoom(handshakesFull ? Room::handshake : strangersFull ? Room::stranger : Room::anyConnection);
    const std::string counts = std::to_string(connections) + " connections open (" + std::to_string(handshakes) +
                               " in their TLS handshake)";
    if (!atCap_) {
      atCap_ = true;
      clientWarning("LocalServer: at the connection cap; closing those that have done least",
                    "LocalServer: " + counts + "; closing those that have done least to make room");
    }
    if (refuse && !refusedAtCap_) {
      refusedAtCap_ = true;
      clientWarning("LocalServer: at the connection cap; refusing new ones",
                    "LocalServer: " + counts + ", none of them idle; refusing new ones");
    }
  } else if (atCap_ && connections * 4 < settings_.maxConnections * 3 &&
             handshakes * 4 < settings_.maxHandshakes * 3) {
    // One line per spell at the cap, not one each time it is touched.
    atCap_ = false;
    refusedAtCap_ = false;
  }
  if (refuse) {
    socket.close(ignored);
    return;
  }
  std::shared_ptr<ServerConnection> connection;
  if (settings_.tls) {
    auto tls = std::make_shared<HttpConnection<TlsStream>>(TlsStream(std::move(socket), *settings_.tls),
                                                           shared_from_this());
    tls->start();
    connection = tls;
  } else {
    auto plain = std::make_shared<HttpConnection<PlainStream>>(std::move(socket), shared_from_this());
    plain->start();
    connection = plain;
  }
  track(connection);
}

asio::awaitable<void> HttpServer::shutdown() {
  auto self = shared_from_this();
  std::vector<std::weak_ptr<ServerConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      activity_.reset();
    }
    connections = connections_;
  }
  asio::dispatch(acceptStrand_, [self] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (auto& weak : connections) {
    if (auto connection = weak.lock()) connection->shutdown();
  }
  // Named, not a temporary inside the co_await: GCC 12 destroys an aggregate
  // temporary (a lambda with captures) of a co_await expression twice.
  auto whenIdle = [latch = latch_](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    latch->whenDone([executor, shared]() mutable { asio::post(executor, [shared]() mutable { (*shared)(); }); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(whenIdle), asio::use_awaitable);
}

}  // namespace veltrix
