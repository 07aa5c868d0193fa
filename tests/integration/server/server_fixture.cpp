/*
 * Supplies the routes, certificate and curl client that the server tests share. The suite creates
 * one certificate with openssl, which the servers present and curl trusts. Each test gets a server
 * from makeServer(), runs its start and stop coroutines on the loop, and talks to it through
 * curl() with an address from url(). Handlers and tests meet in the endpoint's atomic flags and
 * its locked message list. TearDown() stops every server that makeServer() handed out.
 */
#include "server_fixture.h"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <sstream>

#include "http/event_loop.h"
#include "http/http_error.h"
#include "http/json_responder.h"
#include "http/router.h"

namespace veltrix::test {

namespace asio = boost::asio;
using asio::awaitable;

std::unique_ptr<ScopedTempDir> ServerTest::certificateDir_;

void TestEndPoint::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  routes.post("/api/echo-size", [](HttpRequest& request) -> awaitable<HttpResponse> {
    // A request without a body reports size 0.
    co_return respond({{"size", request.body ? request.body->size() : 0}}, 200, request);
  });
  routes.get("/api/hello", [](HttpRequest& request) -> awaitable<HttpResponse> {
    co_return respond({{"hello", "world"}}, 200, request);
  });
  routes.get("/api/slow", [this](HttpRequest& request) -> awaitable<HttpResponse> {
    slowEntered = true;
    // Waiting on a timer suspends the coroutine, so a request held here does not block a thread of
    // the loop.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!release) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return respond({{"slow", true}}, 200, request);
  });
  WebSocketRoute ws;
  ws.maxMessageSize = 64 * 1024;
  ws.shouldUpgrade = [](HttpRequest& request) -> awaitable<void> {
    // Throwing refuses the upgrade: the client gets a 401 and onUpgrade is not run.
    if (request.query("token") != "good") throw HttpError(401);
    co_return;
  };
  ws.onUpgrade = [this](std::shared_ptr<WebSocketConnection> connection) {
    // The connection keeps this handler, so capturing the shared pointer in it would make the
    // connection own itself and never be freed.
    std::weak_ptr<WebSocketConnection> weak = connection;
    connection->onText([this, weak](std::string text) {
      {
        // The lock covers only the list, which tests read from their own thread, and is released
        // before sending.
        std::lock_guard lock(mutex_);
        received_.push_back(text);
      }
      if (auto live = weak.lock()) live->sendText("echo:" + text);
    });
    connection->onClose([this] { ++webSocketsClosed; });
    // A target with x=7 is greeted with "hello 7", one without x with "hello ?".
    connection->sendText("hello " + connection->request().query("x").value_or("?"));
  };
  routes.webSocket("/api/ws", std::move(ws));
}

void ServerTest::SetUpTestSuite() {
  certificateDir_ = std::make_unique<ScopedTempDir>();
  const auto result = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", keyPath().string(), "-out", certificatePath().string(), "-days",
                                  "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
}

void ServerTest::TearDownTestSuite() { certificateDir_.reset(); }

std::filesystem::path ServerTest::certificatePath() { return certificateDir_->path() / "cert.pem"; }
std::filesystem::path ServerTest::keyPath() { return certificateDir_->path() / "key.pem"; }

TlsMaterial ServerTest::material() { return {readFile(certificatePath()), readFile(keyPath())}; }

int ServerTest::freePort() { return freeLoopbackPort(); }

std::shared_ptr<LocalServer> ServerTest::makeServer(std::optional<int> port, bool tls) {
  LocalServer::Options options;
  options.runOn(loop, blocking);
  if (tls) options.tlsMaterial = [] { return std::optional<TlsMaterial>(material()); };
  auto server = LocalServer::create(port.value_or(freePort()), std::move(options));
  server->registerEndPoint(endPoint);
  // Remembered so that TearDown() can stop it, even when the test has already done so.
  servers_.push_back(server);
  return server;
}

void ServerTest::start(const std::shared_ptr<LocalServer>& server) {
  runOn(loop.executor(), server->start());
}

void ServerTest::stop(const std::shared_ptr<LocalServer>& server) {
  runOn(loop.executor(), server->stop());
}

void ServerTest::TearDown() {
  // Set before the stops, or a handler still waiting in /api/slow would hold them up until the
  // shutdown limit.
  endPoint->release = true;
  for (auto& server : servers_) stop(server);
}

std::string ServerTest::url(const std::shared_ptr<LocalServer>& server, const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server->port()) + path;
}

HttpResult ServerTest::curl(const std::vector<std::string>& args) {
  const auto headersPath = scratch.path() / "headers";
  const auto bodyPath = scratch.path() / "body";
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "--cacert", certificatePath().string(),
                                "-D", headersPath.string(), "-o", bodyPath.string(), "-w", "%{http_code}"};
  // The caller's arguments come last, so an option such as -w given again overrides the default.
  // The header and body files are shared by all calls of a test, so calls must not overlap.
  argv.insert(argv.end(), args.begin(), args.end());
  const auto process = runProcess(argv, std::chrono::seconds(90));
  HttpResult result;
  result.error = process.err;
  result.status = std::atoi(process.out.c_str());
  result.body = readFile(bodyPath);
  std::istringstream headers(readFile(headersPath));
  std::string line;
  while (std::getline(headers, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      result.headers.clear();  // an interim "100 Continue" block comes first
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the blanks after the colon: in "Content-Type: application/json" the colon is at 12 and
    // the value starts at 14. A value of blanks only becomes empty, and a repeated header keeps
    // its last value.
    result.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                           ? line.size()
                                           : line.find_first_not_of(' ', colon + 1));
  }
  return result;
}

}  // namespace veltrix::test
