/*
 * Accepts TCP connections, wraps each in a TLS or plain HttpConnection and winds everything down
 * on request. listen() must come before startAccepting(), whose loop runs on the accept strand and
 * starts connections on executors picked in turn. Lifetime is tracked by shared_ptr tokens:
 * activity tokens keep the count of live connections and hold back the latch that shutdown() waits
 * for. The weak list of connections serves only to tell them to shut down.
 */
#include "server/http_server.h"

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

#include "foundation/log.h"
#include "server/blocking_work.h"
#include "server/http_connection.h"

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
    // Waiters run outside the lock, so one that calls whenDone() again does not deadlock.
    for (auto& waiter : ready) waiter();
  }

  // Calls `waiter` once done (at once when already done).
  void whenDone(std::function<void()> waiter) {
    {
      std::lock_guard lock(mutex);
      // Checked under the same lock that fire() takes, so a waiter is either queued before the
      // swap or called directly below, never lost.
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
// and RSS would stay at the burst's peak.
struct HttpServer::Counters {
  static constexpr std::size_t kTrimAfterPeak = 64;

  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};
  std::mutex mutex;
  std::size_t peak = 0;
  bool refusing = false;

  void opened() {
    const std::size_t now = ++connections;
    std::lock_guard lock(mutex);
    peak = std::max(peak, now);
  }

  void closed() {
    const std::size_t now = --connections;
    {
      std::lock_guard lock(mutex);
      // After a peak of 100, the trim happens when the count falls to 25. The peak then becomes
      // 25, under the threshold of 64, so no further trim follows until a new burst reaches 64.
      if (peak < kTrimAfterPeak || now > peak / 4) return;
      peak = now;
    }
    // malloc_trim can take a while, so it runs on the blocking pool instead of the thread that
    // closed the connection.
    asio::post(blockingPool().executor(), [] { ::malloc_trim(0); });
  }

  // Logs the first refusal of a burst and the end of it, not every one.
  void noteRefusal(bool refused, std::size_t limit) {
    std::lock_guard lock(mutex);
    if (refused == refusing) return;
    refusing = refused;
    if (refused) Log().warning("LocalServer: " + std::to_string(limit) + " connections open; refusing new ones");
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
      counters_(std::make_shared<Counters>()) {
  // A shared_ptr runs its deleter even for a null pointer, so this token carries no object and
  // just fires the latch when its last copy goes. The deleter holds the latch itself, not the
  // server.
  activity_ = std::shared_ptr<void>(nullptr, [latch = latch_](void*) { latch->fire(); });
}

HttpServer::~HttpServer() = default;

void HttpServer::listen() {
  acceptor_.open(settings_.endpoint.protocol());
  // Has to be set before bind, so that a restart can take the port while old connections linger in
  // TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(settings_.endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

unsigned short HttpServer::localPort() const {
  // With port 0 in the settings, this is how to learn the port the system chose; 0 is answered
  // when the acceptor is not open.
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
  // The token captures a copy of the activity token, so the latch cannot fire while it lives; the
  // count is lowered before that copy is released.
  return std::shared_ptr<void>(nullptr, [activity, counters = counters_](void*) { counters->closed(); });
}

std::shared_ptr<void> HttpServer::handshakeToken() {
  ++counters_->handshakes;
  return std::shared_ptr<void>(nullptr, [counters = counters_](void*) { --counters->handshakes; });
}

std::size_t HttpServer::connectionCount() const { return counters_->connections.load(); }

std::size_t HttpServer::handshakeCount() const { return counters_->handshakes.load(); }

void HttpServer::track(std::weak_ptr<ServerConnection> connection) {
  std::lock_guard lock(mutex_);
  // Expired entries are dropped on each insertion, which keeps the list from growing with every
  // connection ever accepted.
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(std::move(connection));
}

asio::awaitable<void> HttpServer::acceptLoop() {
  // Keeps the server alive for as long as the loop is suspended in an accept or a pause.
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(nextConnectionExecutor());
    boost::system::error_code ec;
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex_);
      // A socket accepted while shutdown began is closed here by its destructor.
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
  // A strand of its own keeps one connection's handlers from running at the same time when several
  // threads serve the executor.
  if (loops.empty()) return asio::make_strand(executor_);
  // With three loops, index 2 is followed by (2 + 1) % 3 = 0.
  nextLoop_ = (nextLoop_ + 1) % loops.size();
  return loops[nextLoop_];
}

void HttpServer::startConnection(tcp::socket socket) {
  // The handshake limit counts only with TLS, and reaching either limit refuses the connection.
  const bool full = counters_->connections.load() >= settings_.maxConnections ||
                    (settings_.tls && counters_->handshakes.load() >= settings_.maxHandshakes);
  counters_->noteRefusal(full, settings_.maxConnections);
  if (full) {
    boost::system::error_code ignored;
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
      // Drops the server's own token, so the latch waits only for the remaining ones and fires at
      // once if there are none. Later calls skip this and wait on the same latch.
      activity_.reset();
    }
    // Copied so that the connections' shutdown() runs without the lock held.
    connections = connections_;
  }
  // The acceptor is used by the loop on this strand, so it is closed there too; closing ends the
  // pending accept.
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
    // std::function needs a copyable target, but the coroutine's handler can only be moved, so it
    // is held by a shared_ptr.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // Posting resumes the coroutine on its own executor, not inside the token release that fired
    // the latch.
    latch->whenDone([executor, shared]() mutable { asio::post(executor, [shared]() mutable { (*shared)(); }); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(whenIdle), asio::use_awaitable);
}

}  // namespace veltrix
