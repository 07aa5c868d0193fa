#include "server/http_server.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "foundation/log.h"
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

HttpServer::HttpServer(asio::any_io_executor executor, HttpServerSettings settings,
                       std::shared_ptr<const MiddlewareChain> chain)
    : executor_(executor),
      settings_(std::move(settings)),
      chain_(std::move(chain)),
      acceptStrand_(asio::make_strand(executor)),
      acceptor_(acceptStrand_),
      latch_(std::make_shared<Latch>()) {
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
  std::lock_guard lock(mutex_);
  return activity_;
}

void HttpServer::track(std::weak_ptr<ServerConnection> connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(std::move(connection));
}

asio::awaitable<void> HttpServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(asio::make_strand(executor_));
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
