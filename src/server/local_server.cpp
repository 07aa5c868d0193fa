#include "server/local_server.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <stdexcept>

#include "foundation/log.h"
#include "http/bounded_wait.h"
#include "http/cors_middleware.h"
#include "http/event_loop.h"
#include "http/http_server.h"
#include "http/middleware.h"
#include "http/request_log_middleware.h"
#include "http/router.h"
#include "http/tls_context.h"
#include "http/websocket_clients.h"

namespace veltrix {

namespace asio = boost::asio;

namespace {

// Tries a real bind and closes the socket again, so the answer holds only for that moment: another
// process can take the port before start() listens on it.
bool canBindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // With SO_REUSEADDR, old connections still in TIME_WAIT do not make a port look taken, so a
  // quick restart can get the same port again.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The pointer must not be null, since std::rethrow_exception requires an exception to throw.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

int LocalServer::findFreePort(int start) {
  for (int p = start; p < start + kPortWindow; ++p) {
    // Starting at 65500, only 65500 to 65535 are tried and the other 64 candidates are skipped.
    if (p < 1 || p > 65535) continue;
    if (canBindLoopback(p)) return p;
  }
  // With nothing bindable the caller still gets a number; a port that cannot be used then shows up
  // as a logged failure in start().
  return start;
}

std::shared_ptr<LocalServer> LocalServer::create(int port, Options options) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<LocalServer>(new LocalServer(port, std::move(options)));
}

std::shared_ptr<LocalServer> LocalServer::create(int port) { return create(port, Options()); }

LocalServer::LocalServer(int port, Options options)
    : startPort_(port),
      port_(findFreePort(port)),
      options_(std::move(options)),
      clientLog_(std::make_shared<RequestLogThrottle>()) {}

// Fills in the three executor fields and leaves the rest alone. Call it before passing the options
// to create(), as the server keeps its own Options object.
void LocalServer::Options::runOn(EventLoop& loop, WorkerThreads& blockingThreads) {
  executor = loop.executor();
  connectionExecutors = loop.connectionExecutors();
  blocking = blockingThreads.executor();
}

LocalServer::~LocalServer() {
  // A server dropped while running would go on listening: end it in the background.
  if (auto server = app()) asio::co_spawn(options_.executor, server->shutdown(), asio::detached);
}

void LocalServer::registerEndPoint(std::shared_ptr<IEndPoint> endPoint) {
  const std::string key = endPoint->endPoint();
  // Only the endPoint() text is compared, not the type, so a get and a post endpoint with equal
  // text collide and the first one stays.
  for (const auto& existing : endPoints_) {
    if (existing->endPoint() == key) {
      Log().error("Endpoint already registered: " + key);
      return;
    }
  }
  Log().verbose("Registering endpoint " + std::string(endPointTypeName(endPoint->type())) + " " + key);
  endPoints_.push_back(std::move(endPoint));
}

// Hands out a shared reference, so the caller can go on using the server after the lock is
// released, even if app_ is cleared meanwhile.
std::shared_ptr<HttpServer> LocalServer::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

// start() and stop() hold their own reference while clearing app_, so the HttpServer is not
// destroyed under mutex_.
void LocalServer::setApp(std::shared_ptr<HttpServer> app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

bool LocalServer::isRunning() const { return app() != nullptr; }

std::string LocalServer::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

void LocalServer::setOrigin(std::string origin) {
  std::lock_guard lock(mutex_);
  origin_ = std::move(origin);
}

std::optional<std::string> LocalServer::email() const {
  std::lock_guard lock(mutex_);
  return email_;
}

// Each owner field is locked on its own: a reader calling email() and then signedIn() may see one
// from before a change and the other from after it.
void LocalServer::setEmail(std::optional<std::string> email) {
  std::lock_guard lock(mutex_);
  email_ = std::move(email);
}

bool LocalServer::signedIn() const {
  std::lock_guard lock(mutex_);
  return signedIn_;
}

void LocalServer::setSignedIn(bool signedIn) {
  std::lock_guard lock(mutex_);
  signedIn_ = signedIn;
}

std::shared_ptr<HttpServer> LocalServer::configure() {
  // findFreePort() returns an out-of-range start unchanged, and the cast below would quietly turn
  // 70000 into 4464.
  if (port_ < 0 || port_ > 65535) throw std::invalid_argument("port " + std::to_string(port_) + " is out of range");
  HttpServerSettings settings;
  settings.endpoint = {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)};
  settings.limits.maxBodyBytes = kMaxBodySize;
  settings.compressResponses = options_.compressResponses;
  settings.connectionExecutors = options_.connectionExecutors;
  settings.blocking = options_.blocking;
  settings.clientLog = clientLog_;

  // Missing material is thrown as an error so that it takes the same path as a failing provider or
  // context: a warning, then plain HTTP instead of a failed start.
  try {
    std::optional<TlsMaterial> material;
    if (options_.tlsMaterial) material = options_.tlsMaterial();
    if (!material) throw std::runtime_error("no certificate material");
    settings.tls = makeServerTlsContext(*material);
    Log().info("LocalServer: TLS enabled (cert from CertificateManager)");
  } catch (const std::exception& e) {
    settings.tls.reset();
    Log().warning(std::string("LocalServer: TLS setup failed (") + e.what() +
                  "); falling back to plain HTTP. Add-in connectivity over WebKitGTK will be blocked by "
                  "mixed-content policy.");
  }

  // The server owns app_, which owns the chain and the routes; a strong reference kept in any of
  // them would form a cycle and the destructor would never run.
  const std::weak_ptr<LocalServer> weakSelf = weak_from_this();
  std::vector<std::shared_ptr<Middleware>> steps{std::make_shared<CorsMiddleware>(),
                                                 std::make_shared<ErrorMiddleware>(),
                                                 std::make_shared<RequestLogMiddleware>(clientLog_)};
  // Added last, so the steps before it also see the requests that authentication turns away.
  if (options_.authentication) {
    if (auto authentication = options_.authentication(weakSelf)) steps.push_back(std::move(authentication));
  }

  // The router is new for each start, which is why endpoints registered while running wait for the
  // next one.
  auto router = std::make_shared<Router>();
  if (options_.sessionRoutes) options_.sessionRoutes(*router, weakSelf);
  const auto self = shared_from_this();
  for (const auto& endPoint : endPoints_) {
    Log().info("Mapping endpoint " + std::string(endPointTypeName(endPoint->type())) + " " + endPoint->endPoint());
    endPoint->registerOn(*router, self);
  }
  auto chain = std::make_shared<const MiddlewareChain>(std::move(steps), std::move(router));
  return std::make_shared<HttpServer>(options_.executor, std::move(settings), std::move(chain));
}

asio::awaitable<void> LocalServer::start() {
  // Keeps this object alive while the coroutine is suspended, even if the caller drops its
  // reference.
  auto self = shared_from_this();
  if (isRunning()) co_return;  // a second server on the same port would only fail and orphan the first
  Log().info("Starting local server on port " + std::to_string(port_) + " with origin " + origin());
  std::shared_ptr<HttpServer> server;
  std::exception_ptr failure;
  try {
    server = configure();
    setApp(server);
    server->listen();
    server->startAccepting();
  } catch (...) {
    // co_await is not allowed inside a catch block, so the error is kept and the cleanup happens
    // below.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  Log().error("Local server failed to start: " + describe(failure));
  setApp(nullptr);
  // server is null when configure() itself threw; otherwise it may already be listening and has to
  // be shut down.
  if (server) co_await finishesWithin(options_.shutdownLimit, server->shutdown());
}

asio::awaitable<void> LocalServer::stop() {
  auto self = shared_from_this();
  auto server = app();
  if (!server) co_return;
  const auto& clients = options_.webSocketClients;
  const std::size_t count = clients ? clients->clientCount() : 0;
  Log().info("Stopping local server (notifying " + std::to_string(count) + " connected client(s))");
  // The event goes out before closeAll(), as closed clients could no longer receive it. A failure
  // to send is logged and does not hold up the stop.
  if (clients) {
    try {
      co_await clients->emitAndWait("server:shutdown", nullptr, options_.shutdownEventTimeoutMs);
    } catch (const std::exception& e) {
      Log().warning(std::string("LocalServer: shutdown event failed: ") + e.what());
    }
    clients->closeAll();
  }
  if (!co_await finishesWithin(options_.shutdownLimit, server->shutdown())) {
    Log().verbose("Server shutdown overran 2 s; not waiting for it");
  }
  // Cleared last: until here isRunning() stays true, and a start() would return without doing
  // anything.
  setApp(nullptr);
}

}  // namespace veltrix
