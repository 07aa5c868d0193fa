#include "http/http_server.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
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
    co_await admit(std::move(socket));
  }
}

asio::any_io_executor HttpServer::nextConnectionExecutor() {
  const auto& loops = settings_.connectionExecutors;
  if (loops.empty()) return asio::make_strand(executor_);
  nextLoop_ = (nextLoop_ + 1) % loops.size();
  return loops[nextLoop_];
}

namespace {
// Connections chosen to make room may turn busy before they close, and they
// close on their own strands, a little later: at most this many newcomers
// are let in over the connection cap meanwhile.
constexpr std::size_t kOverCap = 64;
// Looking at a handshake costs a system call: only the first few in line
// are looked at each time room is made.
constexpr int kHellosLookedAt = 16;
// While a newcomer waits for room, how often the caps are looked at again:
// connections also end by themselves.
constexpr auto kRoomRecheck = std::chrono::milliseconds(10);
// Newcomers whose client has sent nothing yet wait aside, at most this many
// per place under the connection cap: a descriptor each, and no more memory
// than the listen queue would hold for them.
constexpr std::size_t kLobbyPerConnection = 2;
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

HttpServer::RoomMade HttpServer::makeRoom(ClosingOrder::Room room, bool pressed) {
  std::vector<std::shared_ptr<ServerConnection>> connections;
  std::vector<ServerConnection::Standing> standings;
  {
    std::lock_guard lock(mutex_);
    connections.reserve(connections_.size());
    standings.reserve(connections_.size());
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) {
        standings.push_back(connection->standing());
        connections.push_back(std::move(connection));
      }
    }
  }
  const auto now = std::chrono::steady_clock::now();
  const auto order = closingOrder(standings, room, now, settings_.firstMoments, pressed);
  // Handshakes whose client has sent its part (the hello, the next flight)
  // are passed over: only the server is slow with them. Past the first few
  // looked at, the rest of the handshakes are passed over too.
  // Either way they move on soon, and the newcomer may wait for them.
  int looked = 0;
  bool passedOver = false;
  for (const std::size_t index : order.order) {
    const auto standing = standings[index].standing;
    const bool handshake =
        standing == ConnectionStanding::helloPending || standing == ConnectionStanding::handshaking;
    if (handshake && (looked++ >= kHellosLookedAt || connections[index]->helloArrived())) {
      passedOver = true;
      continue;
    }
    if (connections[index]->evict(standing == ConnectionStanding::busy)) return {true, std::nullopt};
  }
  return {false, passedOver ? std::optional(now) : order.later};
}

HttpServer::Placement HttpServer::place(std::chrono::steady_clock::time_point arrived) {
  const std::size_t connections = counters_->connections.load();
  const std::size_t handshakes = counters_->handshakes.load();
  const bool handshakesFull = settings_.tls && handshakes >= settings_.maxHandshakes;
  const bool connectionsFull = connections >= settings_.maxConnections;
  if (!handshakesFull && !connectionsFull) {
    if (atCap_ && connections * 4 < settings_.maxConnections * 3 && handshakes * 4 < settings_.maxHandshakes * 3) {
      // One line per spell at the cap, not one each time it is touched.
      atCap_ = false;
      refusedAtCap_ = false;
    }
    return Placement::admit;
  }
  const std::string counts = std::to_string(connections) + " connections open (" + std::to_string(handshakes) +
                             " in their TLS handshake)";
  if (!atCap_) {
    atCap_ = true;
    clientWarning("LocalServer: at the connection cap; closing those stalled longest",
                  "LocalServer: " + counts + "; closing those stalled longest to make room");
  }
  const bool pressed = std::chrono::steady_clock::now() - arrived >= settings_.firstMoments;
  bool wait = false;
  if (connections >= settings_.maxConnections + kOverCap) {
    // Those chosen before are still closing.
    wait = !pressed;
  } else {
    // Closing a handshake frees a place under every cap. While strangers
    // hold their share, only a stranger makes room: the rest of the cap
    // stays with registered clients.
    const bool strangersFull = counters_->strangers.load() >= settings_.maxStrangers;
    const auto room = makeRoom(handshakesFull   ? ClosingOrder::Room::handshake
                               : strangersFull ? ClosingOrder::Room::stranger
                                               : ClosingOrder::Room::anyConnection,
                               pressed);
    if (room.made) return Placement::admit;
    // Some are in their first moments: the newcomer waits in their stead.
    wait = room.later.has_value();
  }
  if (wait) return Placement::wait;
  if (!refusedAtCap_) {
    refusedAtCap_ = true;
    clientWarning("LocalServer: at the connection cap; refusing new ones",
                  "LocalServer: " + counts + ", none of them stalled; refusing new ones");
  }
  return Placement::refuse;
}

bool HttpServer::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

asio::awaitable<void> HttpServer::admit(tcp::socket socket) {
  // Small answers go out at once instead of waiting for the client's
  // delayed acknowledgement of the previous segment.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  const auto arrived = std::chrono::steady_clock::now();
  asio::steady_timer pause(acceptStrand_);
  for (;;) {
    const auto placement = place(arrived);
    if (placement == Placement::admit) break;
    if (placement == Placement::refuse) {
      socket.close(ignored);
      co_return;
    }
    // One whose client has sent nothing yet waits aside, and the accept
    // loop goes on: the next in the listen queue may well be a client whose
    // hello or request is there already, and it goes first. One whose bytes
    // are there holds up the listen queue until there is room.
    const std::size_t waiting = socket.available(ignored);
    if (ignored) {  // gone already
      socket.close(ignored);
      co_return;
    }
    if (waiting == 0 && lobby_.size() < settings_.maxConnections * kLobbyPerConnection) {
      setAside(std::move(socket), arrived);
      co_return;
    }
    holding_ = true;
    pause.expires_after(kRoomRecheck);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    holding_ = false;
    if (stopping()) {
      socket.close(ignored);
      co_return;
    }
  }
  startConnection(std::move(socket));
}

// A newcomer set aside to wait for room: its socket, and whether its
// client's first bytes have come. On the accept strand.
struct HttpServer::Waiting {
  Waiting(tcp::socket socket, std::chrono::steady_clock::time_point arrived)
      : socket(std::move(socket)), arrived(arrived) {}
  tcp::socket socket;
  const std::chrono::steady_clock::time_point arrived;
  bool ready = false;
  bool gone = false;  // let in, refused or closed
};

void HttpServer::setAside(tcp::socket socket, std::chrono::steady_clock::time_point arrived) {
  auto waiting = std::make_shared<Waiting>(std::move(socket), arrived);
  lobby_.push_back(waiting);
  waiting->socket.async_wait(tcp::socket::wait_read,
                             asio::bind_executor(acceptStrand_, [waiting](const boost::system::error_code& ec) {
                               if (!ec && !waiting->gone) waiting->ready = true;
                             }));
  if (!draining_) {
    draining_ = true;
    asio::co_spawn(acceptStrand_, drainLobby(), asio::detached);
  }
}

// Lets in those set aside as room comes: those whose client has sent its
// first bytes first, then the rest, each in the order they came. One whose
// client sends nothing is closed when a hello (a first request) would have
// been cut off.
asio::awaitable<void> HttpServer::drainLobby() {
  auto self = shared_from_this();
  asio::steady_timer pause(acceptStrand_);
  while (!lobby_.empty()) {
    const bool ending = stopping();
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = phaseTimeout(settings_.tls ? settings_.tlsHandshakeTimeout : settings_.idleTimeout);
    boost::system::error_code ignored;
    for (const auto& waiting : lobby_) {
      if (ending || (!waiting->ready && now - waiting->arrived >= deadline)) {
        waiting->gone = true;
        waiting->socket.close(ignored);
      }
    }
    bool full = false;
    for (const bool ready : {true, false}) {
      // Not before a newcomer whose bytes are there.
      if (full || (!ready && holding_)) break;
      for (const auto& waiting : lobby_) {
        if (waiting->gone || waiting->ready != ready) continue;
        const auto placement = place(waiting->arrived);
        if (placement == Placement::wait) {
          full = true;
          break;
        }
        waiting->gone = true;
        waiting->socket.cancel(ignored);
        if (placement == Placement::admit) {
          startConnection(std::move(waiting->socket));
        } else {
          waiting->socket.close(ignored);
        }
      }
    }
    std::erase_if(lobby_, [](const auto& waiting) { return waiting->gone; });
    if (lobby_.empty()) break;
    pause.expires_after(kRoomRecheck);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  draining_ = false;
}

void HttpServer::startConnection(tcp::socket socket) {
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
    for (const auto& waiting : self->lobby_) {
      waiting->gone = true;
      waiting->socket.close(ignored);
    }
    self->lobby_.clear();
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
