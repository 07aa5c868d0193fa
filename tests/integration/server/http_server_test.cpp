// The connection watchdog: a client that stalls in any phase is cut off.
#include "server/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "server/event_loop.h"
#include "server/router.h"
#include "server/tls_context.h"
#include "support/server_test_support.h"
#include "support/test_support.h"
#include "server_fixture.h"

namespace veltrix::test {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class HttpServerTimeoutTest : public ServerTest {
 protected:
  std::shared_ptr<HttpServer> serve(bool tls, const std::function<void(HttpServerSettings&)>& adjust = {}) {
    HttpServerSettings settings;
    settings.endpoint = {asio::ip::address_v4::loopback(), 0};
    if (tls) settings.tls = makeServerTlsContext(material());
    settings.tlsHandshakeTimeout = milliseconds(300);
    settings.headerTimeout = milliseconds(300);
    settings.bodyTimeout = milliseconds(300);
    settings.idleTimeout = milliseconds(300);
    if (adjust) adjust(settings);
    auto router = std::make_shared<Router>();
    router->post("/x", [](HttpRequest&) -> asio::awaitable<HttpResponse> { co_return HttpResponse(204); });
    auto chain = std::make_shared<const MiddlewareChain>(std::vector<std::shared_ptr<Middleware>>{}, router);
    auto server = std::make_shared<HttpServer>(EventLoop::shared().executor(), settings, chain);
    server->listen();
    server->startAccepting();
    return server;
  }

  // Sends `bytes` on a plain connection, then answers how long the server
  // took to close it (reading what it sent meanwhile into `answer`).
  milliseconds stall(unsigned short port, const std::string& bytes, std::string& answer) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), port});
    timeval limit{10, 0};  // never hang the test
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto began = std::chrono::steady_clock::now();
    if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
    boost::system::error_code ec;
    char buffer[4096];
    for (;;) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      answer.append(buffer, n);
    }
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
  }
};

TEST_F(HttpServerTimeoutTest, StalledClientsAreCutOff) {
  static const struct {
    const char* name;
    bool tls;
    const char* bytes;
    const char* answer;
  } kCases[] = {
      {"no request on a new connection", false, "", ""},
      {"head that never ends", false, "POST /x HTTP/1.1\r\nHost: a\r\nContent-", ""},
      {"body that never ends", false, "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"idle after an answer", false, "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"TLS handshake that never starts", true, "", ""},
  };
  auto plain = serve(false);
  auto tls = serve(true);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    const milliseconds took = stall((c.tls ? tls : plain)->localPort(), c.bytes, answer);
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_EQ(answer, c.answer);
  }
  runOn(EventLoop::shared().executor(), plain->shutdown());
  runOn(EventLoop::shared().executor(), tls->shutdown());
}

// The body has one deadline from its start; bytes that keep trickling in do
// not extend it.
TEST_F(HttpServerTimeoutTest, TrickledBodyIsCutAtItsDeadline) {
  auto server = serve(false);
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::address_v4::loopback(), server->localPort()});
  asio::write(socket, asio::buffer(std::string("POST /x HTTP/1.1\r\nContent-Length: 200\r\n\r\n")));
  int sent = 0;
  boost::system::error_code ec;
  for (; sent < 200 && !ec; ++sent) {
    std::this_thread::sleep_for(milliseconds(25));  // the attacker's pace: well inside any per-read time-out
    asio::write(socket, asio::buffer("a", 1), ec);
  }
  EXPECT_TRUE(ec) << "the server kept the connection for the whole trickle";
  EXPECT_LT(sent, 150);
  runOn(EventLoop::shared().executor(), server->shutdown());
}

TEST_F(HttpServerTimeoutTest, ConnectionsOverTheCapsAreClosedAtOnce) {
  const auto generous = [](HttpServerSettings& settings) {
    settings.maxConnections = 8;
    settings.maxHandshakes = 4;
    settings.tlsHandshakeTimeout = milliseconds(20'000);
    settings.idleTimeout = milliseconds(20'000);
  };
  static const struct {
    const char* name;
    bool tls;
    int held;  // connections the server keeps before it refuses
  } kCases[] = {{"idle connections", false, 8}, {"connections that never send a TLS hello", true, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.tls, generous);
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < c.held; ++i) {
      idle.emplace_back(context).connect({asio::ip::address_v4::loopback(), server->localPort()});
    }
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == static_cast<std::size_t>(c.held); },
                        std::chrono::seconds(10)));
    std::string answer;
    const milliseconds took = stall(server->localPort(), "", answer);
    EXPECT_LT(took, milliseconds(5000)) << "closed at once, not at a time-out";
    EXPECT_EQ(server->connectionCount(), static_cast<std::size_t>(c.held));

    for (auto& socket : idle) socket.close();
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0 && server->handshakeCount() == 0; },
                        std::chrono::seconds(10)));
    const auto served = curl({"-X", "POST", std::string(c.tls ? "https" : "http") + "://127.0.0.1:" +
                                                 std::to_string(server->localPort()) + "/x"});
    EXPECT_EQ(served.status, 204) << served.error;
    runOn(EventLoop::shared().executor(), server->shutdown());
  }
}

}  // namespace
}  // namespace veltrix::test
