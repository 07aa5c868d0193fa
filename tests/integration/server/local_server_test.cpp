// The server on 127.0.0.1 with real TLS, spoken to by curl.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

#include "http/event_loop.h"
#include "http/json_responder.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/websocket_clients.h"
#include "server_fixture.h"

namespace veltrix::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::steady_clock;

// Listening sockets that keep ports taken while they exist.
class PortHolder {
 public:
  // Takes every port of [first, first + count); false (holding none) when one is taken.
  bool take(int first, int count) {
    // Ports are bound one by one, and a clash drops everything held so far, including ports from
    // an earlier take(). For example, take(61000, 100) covers 61000 to 61099, and a clash at 61040
    // releases the 40 already held.
    for (int p = first; p < first + count; ++p) {
      auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(context_);
      boost::system::error_code ec;
      acceptor->open(asio::ip::tcp::v4(), ec);
      // Each step runs only while ec is still clear, so the check after listen() covers a failure
      // of any of the three.
      if (!ec) acceptor->bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)}, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        held_.clear();
        return false;
      }
      held_.push_back(std::move(acceptor));
    }
    return true;
  }

 private:
  // Declared before held_ so that it is destroyed after the acceptors, which refer to it.
  asio::io_context context_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held_;
};

TEST_F(ServerTest, ServesJsonOverTls) {
  auto server = makeServer();
  start(server);
  ASSERT_TRUE(server->isRunning());
  // The port in the expected line is the one the server settled on, which can differ from the one
  // it was asked for.
  EXPECT_TRUE(log.contains("Info: Starting local server on port " + std::to_string(server->port()) +
                           " with origin https://localhost:3000"));
  EXPECT_TRUE(log.contains("Info: LocalServer: TLS enabled (cert from CertificateManager)"));
  EXPECT_TRUE(log.contains("Info: Mapping endpoint post /api/test/*"));

  // Two requests on one kept-alive connection.
  const auto result = curl({"-w", "\n%{num_connects}", url(server, "/api/hello"), url(server, "/api/hello")});
  // The single -o in curl() covers only the first URL, so this is the first answer's body; the
  // second goes to standard output. The -w given here replaces the fixture's, so result.status
  // holds no HTTP status in this test.
  EXPECT_EQ(result.body, R"({"hello":"world"})") << result.error;
  EXPECT_EQ(result.header("content-type"), "application/json");
  // Counting two lines covers the second answer as well. The dash stands where the request sent no
  // Origin header.
  EXPECT_EQ(log.count("Info: HTTP GET /api/hello -> 200 [origin=-, "), 2u) << log.joined();
}

TEST_F(ServerTest, PreflightIsAnsweredAndNotLogged) {
  auto server = makeServer();
  start(server);
  const auto result = curl({"-X", "OPTIONS", "-H", "Origin: https://addin.example", "-H",
                            "Access-Control-Request-Method: POST", url(server, "/api/echo-size")});
  // The test endpoint registers no OPTIONS route, so this answer has to come from in front of the
  // routes.
  EXPECT_EQ(result.status, 200) << result.error;
  EXPECT_EQ(result.body, "");
  EXPECT_EQ(result.header("access-control-allow-origin"), "*");
  EXPECT_EQ(result.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(result.header("access-control-allow-headers"), "Content-Type, Authorization, Origin, Accept");
  EXPECT_EQ(result.header("access-control-max-age"), "600");
  EXPECT_FALSE(log.contains("HTTP OPTIONS")) << log.joined();
}

TEST_F(ServerTest, UnknownRouteIsAnswered404ThroughTheErrorConversion) {
  auto server = makeServer();
  start(server);
  const auto result = curl({"-H", "Origin: https://addin.example", url(server, "/api/nope?token=secret")});
  EXPECT_EQ(result.status, 404) << result.error;
  EXPECT_EQ(json::parse(result.body), (json{{"error", true}, {"reason", "Not Found"}}));
  // A browser hides an answer without this header from the calling page, so errors must carry it
  // too.
  EXPECT_EQ(result.header("access-control-allow-origin"), "*");
  // The path is followed directly by THREW, which shows that the query string is left out of the
  // line.
  EXPECT_TRUE(log.contains("Warning: HTTP GET /api/nope THREW [404 Not Found] [origin=https://addin.example, "))
      << log.joined();
  EXPECT_FALSE(log.contains("secret"));
}

TEST_F(ServerTest, BodyLimitIsExactlyThirtyMillionAndOneBytes) {
  auto server = makeServer();
  start(server);
  const auto atLimit = scratch.path() / "at-limit";
  const auto overLimit = scratch.path() / "over-limit";
  // At the limit means exactly kMaxBodySize bytes, which must pass; the second file has one byte
  // more and must be refused.
  writeFile(atLimit, std::string(LocalServer::kMaxBodySize, 'a'));
  writeFile(overLimit, std::string(LocalServer::kMaxBodySize + 1, 'a'));

  // With a Content-Length the server knows the size from the head; with chunked encoding it learns
  // it only while the body arrives. The limit has to hold on both paths.
  static const struct {
    const char* name;
    bool chunked;
  } kCases[] = {{"content-length", false}, {"chunked", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> common{"-H", "Content-Type: application/octet-stream"};
    // Given this header, curl sends the file in chunks and leaves Content-Length out.
    if (c.chunked) common.insert(common.end(), {"-H", "Transfer-Encoding: chunked"});

    auto args = common;
    args.insert(args.end(), {"--data-binary", "@" + atLimit.string(), url(server, "/api/echo-size")});
    const auto accepted = curl(args);
    EXPECT_EQ(accepted.status, 200) << accepted.error;
    EXPECT_EQ(accepted.body, R"({"size":30000001})");

    args = common;
    args.insert(args.end(), {"--data-binary", "@" + overLimit.string(), url(server, "/api/echo-size")});
    const auto refused = curl(args);
    EXPECT_EQ(refused.status, 413) << refused.error;
    EXPECT_EQ(json::parse(refused.body), (json{{"error", true}, {"reason", "Payload Too Large"}}));
  }
  // The server still serves after refusing.
  EXPECT_EQ(curl({url(server, "/api/hello")}).status, 200);
}

// Writes two lower-case digits per byte, high half first, so a carriage return (13) becomes "0d".
// Reading the bytes as unsigned char keeps the index within 0 to 15 for values above 127.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Raw requests over TLS, where curl would not send them as they are.
TEST_F(ServerTest, RawRequestsGetTheirInterimOrFinalAnswer) {
  auto server = makeServer();
  start(server);
  // The first head is malformed because its Host line lacks the colon. The two Expect cases differ
  // in the announced length: 5 bytes earn the interim 100, while 30000002, one above the limit, is
  // refused before any body is sent.
  static const struct {
    const char* name;
    const char* mode;  // "raw": read until the server closes; "head": first status line only
    const char* request;
    const char* expected;
  } kCases[] = {
      {"malformed head", "raw", "GET /api/hello HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
       "status HTTP/1.1 400 Bad Request\nclosed\n"},
      {"unsupported version", "raw", "GET /api/hello HTTP/2.0\r\n\r\n",
       "status HTTP/1.1 505 HTTP Version Not Supported\nclosed\n"},
      {"expect continue", "head",
       "POST /api/echo-size HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "status HTTP/1.1 100 Continue\n"},
      {"expect continue over the limit", "head",
       "POST /api/echo-size HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 30000002\r\n\r\n",
       "status HTTP/1.1 413 Payload Too Large\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request travels as hex so that its CR and LF bytes survive as an ordinary argument.
    const auto result = runProcess({VELTRIX_PYTHON3, VELTRIX_TEST_DATA_DIR "/client.py", c.mode,
                                    std::to_string(server->port()), certificatePath().string(), hex(c.request)});
    EXPECT_EQ(result.out, c.expected) << result.err;
  }
}

TEST_F(ServerTest, FreePortSearchSkipsAPortInUse) {
  PortHolder holder;
  // The port is free only at this moment and another process may grab it, so the take() below is
  // asserted before anything relies on it.
  const int taken = freePort();
  ASSERT_TRUE(holder.take(taken, 1));
  auto server = makeServer(taken);
  // startPort() keeps the requested port while port() reports what the search found. The found
  // port must lie between taken + 1 and taken + kPortWindow - 1.
  EXPECT_EQ(server->startPort(), taken);
  EXPECT_GT(server->port(), taken);
  EXPECT_LT(server->port(), taken + LocalServer::kPortWindow);
  start(server);
  EXPECT_EQ(curl({url(server, "/api/hello")}).status, 200);
}

TEST_F(ServerTest, NoFreePortInTheWindowMeansTheStartPortAndAFailedStart) {
  PortHolder holder;
  int first = 0;
  // Steps by a whole window, so the blocks tried never overlap, and ends at the first one taken
  // completely. Zero in first means that none has been found yet.
  for (int candidate = 61000; candidate < 65000 && first == 0; candidate += LocalServer::kPortWindow) {
    if (holder.take(candidate, LocalServer::kPortWindow)) first = candidate;
  }
  // Whether such a block exists depends on the machine, so its absence skips the test and does not
  // fail it.
  if (first == 0) GTEST_SKIP() << "no block of 100 free ports";
  auto server = makeServer(first);
  // With every port of the window in use, the search falls back to the start port, and the
  // conflict shows only when the server tries to listen on it.
  EXPECT_EQ(server->port(), first);
  start(server);
  // A failed start does not throw out of start(); it is visible only through isRunning() and the
  // log.
  EXPECT_FALSE(server->isRunning());
  EXPECT_TRUE(log.contains("Error: Local server failed to start: ")) << log.joined();
}

TEST_F(ServerTest, FreePortSearchStopsAtTheLastPort) {
  PortHolder holder;
  // 65500 + 36 is 65536, so the held block ends at 65535, the highest port there is. The search
  // must not run past it, and returns its start port when it finds nothing.
  if (!holder.take(65500, 36)) GTEST_SKIP() << "ports 65500-65535 are not all free";
  EXPECT_EQ(LocalServer::findFreePort(65500), 65500);
}

TEST_F(ServerTest, EndpointKeyIsRegisteredOnce) {
  auto server = makeServer();
  // makeServer() has already registered an endpoint with this same key, so this second object is
  // the duplicate that gets refused.
  server->registerEndPoint(std::make_shared<TestEndPoint>("/api/test/*"));
  EXPECT_TRUE(log.contains("Verbose: Registering endpoint post /api/test/*"));
  EXPECT_TRUE(log.contains("Error: Endpoint already registered: /api/test/*"));
  start(server);
  // One mapping line for two registrations shows that the duplicate never reached the router,
  // where it would have added its routes again.
  EXPECT_EQ(log.count("Mapping endpoint"), 1u);
  EXPECT_EQ(curl({url(server, "/api/hello")}).status, 200);
}

TEST_F(ServerTest, WithoutTlsMaterialTheServerSpeaksPlainHttp) {
  // With tls false, makeServer() leaves the tlsMaterial option unset, which is the "no certificate
  // material" case in the log.
  auto server = makeServer(std::nullopt, /*tls=*/false);
  start(server);
  EXPECT_TRUE(log.contains("Warning: LocalServer: TLS setup failed (no certificate material); falling back to plain "
                           "HTTP."))
      << log.joined();
  EXPECT_EQ(curl({url(server, "/api/hello", /*tls=*/false)}).body, R"({"hello":"world"})");
}

TEST_F(ServerTest, MismatchedTlsMaterialFallsBackToPlainHttp) {
  // A fresh key on the same curve as the certificate's: each file is valid by itself, and only the
  // pairing is wrong.
  const auto otherKey = scratch.path() / "other-key.pem";
  ASSERT_EQ(runProcess({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                        otherKey.string()})
                .exitCode,
            0);
  LocalServer::Options options;
  options.runOn(loop, blocking);
  options.tlsMaterial = [&] { return std::optional<TlsMaterial>({readFile(certificatePath()), readFile(otherKey)}); };
  auto server = LocalServer::create(freePort(), std::move(options));
  server->registerEndPoint(endPoint);
  start(server);
  EXPECT_TRUE(log.contains("TLS setup failed (")) << log.joined();
  EXPECT_EQ(curl({url(server, "/api/hello", /*tls=*/false)}).status, 200);
  // This server was made with LocalServer::create() and not makeServer(), so TearDown() does not
  // know it and the test has to stop it itself.
  stop(server);
}

// Stands in for the authentication middleware: refuses everything outside
// /api/auth/, and counts what reaches it.
class RefusingMiddleware : public Middleware {
 public:
  boost::asio::awaitable<HttpResponse> respond(HttpRequest& request, Next next) override {
    // Counted before the decision, so forwarded requests are included as well as refused ones.
    ++seen;
    if (request.path().startsWith({"api", "auth"})) co_return co_await next(request);
    // The qualification is needed because this member function, also named respond, hides the free
    // function.
    co_return veltrix::respond({{"error", "Unauthorized"}}, 401, request);
  }
  // Atomic because the server's threads write it while the test's thread reads it.
  std::atomic<int> seen{0};
};

// Stands in for the event channel's broadcaster.
class FakeClients : public WebSocketClients {
 public:
  std::size_t clientCount() const override {
    calls.push_back("clientCount");
    // A fixed count that comes back in the "notifying 2 connected client(s)" line checked after
    // the stop.
    return 2;
  }
  boost::asio::awaitable<void> emitAndWait(std::string type, json payload, int timeoutMs) override {
    calls.push_back("emitAndWait " + type + " " + payload.dump() + " " + std::to_string(timeoutMs));
    co_return;
  }
  void closeAll() override { calls.push_back("closeAll"); }
  // Mutable so that the const clientCount() can record itself too. The test reads the list only
  // after stop().
  mutable std::vector<std::string> calls;
};

TEST_F(ServerTest, HooksTakeTheirPlacesAroundTheRoutes) {
  auto authentication = std::make_shared<RefusingMiddleware>();
  auto clients = std::make_shared<FakeClients>();
  bool gotServer = false;
  LocalServer::Options options;
  options.runOn(loop, blocking);
  options.tlsMaterial = [] { return std::optional<TlsMaterial>(material()); };
  options.authentication = [&](std::weak_ptr<LocalServer> server) {
    // lock() succeeds only once a shared_ptr owns the server, so this also checks that the hook is
    // not called too early.
    gotServer = server.lock() != nullptr;
    return authentication;
  };
  options.sessionRoutes = [](Router& routes, std::weak_ptr<LocalServer>) {
    // The path lies under /api/auth/, so RefusingMiddleware lets it through to this handler.
    routes.get("/api/auth/health", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
      co_return veltrix::respond({{"state", "OK"}}, 200, request);
    });
  };
  options.webSocketClients = clients;
  auto server = LocalServer::create(freePort(), std::move(options));
  server->registerEndPoint(endPoint);
  start(server);
  EXPECT_TRUE(gotServer);

  // Behind the cross-origin headers and the request log, in front of the routes.
  const auto refused = curl({"-H", "Origin: https://addin.example", url(server, "/api/hello")});
  // The route exists, so a 401 in place of its 200 means that the middleware ran before it. The
  // header and the log line that follow show that both are added around the middleware.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
  EXPECT_TRUE(log.contains("Info: HTTP GET /api/hello -> 401 [origin=https://addin.example, ")) << log.joined();
  EXPECT_EQ(curl({url(server, "/api/auth/health")}).body, R"({"state":"OK"})");
  // The refused request and the health request have both been counted by now; the preflight must
  // leave the number as it is.
  const int before = authentication->seen;
  EXPECT_EQ(curl({"-X", "OPTIONS", "-H", "Origin: https://addin.example", "-H", "Access-Control-Request-Method: GET",
                  url(server, "/api/hello")})
                .status,
            200);
  EXPECT_EQ(authentication->seen, before);

  // The stop tells the event channel's clients first, then closes them.
  stop(server);
  EXPECT_TRUE(log.contains("Info: Stopping local server (notifying 2 connected client(s))"));
  // Compares the whole list, so the order counts and an extra call would fail too. The null is the
  // dumped empty payload and 500 the timeout in milliseconds.
  EXPECT_EQ(clients->calls,
            (std::vector<std::string>{"clientCount", "emitAndWait server:shutdown null 500", "closeAll"}));
}

TEST_F(ServerTest, StopOfAServerThatNeverStartedDoesNothing) {
  auto server = makeServer();
  // An unchanged number of log lines shows that stop() returned without even announcing itself.
  const auto before = log.lines().size();
  stop(server);
  EXPECT_EQ(log.lines().size(), before);
  EXPECT_FALSE(server->isRunning());
}

TEST_F(ServerTest, StopWithoutClientsIsQuickAndEndsServing) {
  auto server = makeServer();
  start(server);
  ASSERT_EQ(curl({url(server, "/api/hello")}).status, 200);
  const auto began = steady_clock::now();
  stop(server);
  // Well below the 2 s after which a shutdown is given up, so a stop that had to wait that long
  // would fail here.
  EXPECT_LT(steady_clock::now() - began, std::chrono::milliseconds(1500));
  EXPECT_FALSE(server->isRunning());
  EXPECT_TRUE(log.contains("Info: Stopping local server (notifying 0 connected client(s))"));
  EXPECT_FALSE(log.contains("overran"));
  // With nobody listening curl prints 000 as the status, which curl() turns into 0.
  EXPECT_NE(curl({"--connect-timeout", "5", url(server, "/api/hello")}).status, 200);

  // A stopped server starts again on the same port.
  start(server);
  EXPECT_EQ(curl({url(server, "/api/hello")}).status, 200);
}

TEST_F(ServerTest, StopIsBoundedWhileAHandlerHangs) {
  auto server = makeServer();
  start(server);
  HttpResult slow;
  std::thread client([&] { slow = curl({url(server, "/api/slow")}); });
  // Without this wait stop() could run before the request reaches its handler and would find
  // nothing to wait for.
  ASSERT_TRUE(waitFor([&] { return endPoint->slowEntered.load(); }));

  const auto began = steady_clock::now();
  stop(server);
  const auto took = steady_clock::now() - began;
  // The shutdown limit is 2 s; the lower bound leaves 100 ms for timer inaccuracy and the upper
  // one a second for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_FALSE(server->isRunning());
  EXPECT_TRUE(log.contains("Verbose: Server shutdown overran 2 s; not waiting for it")) << log.joined();

  // The request in flight still gets its answer.
  endPoint->release = true;
  // The client thread writes slow, so it may be read only after the join.
  client.join();
  EXPECT_EQ(slow.status, 200) << slow.error;
}

}  // namespace
}  // namespace veltrix::test
