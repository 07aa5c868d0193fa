// The connection watchdog: a client that stalls in any phase is cut off.
#include "server/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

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
  std::shared_ptr<HttpServer> serve(bool tls) {
    HttpServerSettings settings;
    settings.endpoint = {asio::ip::address_v4::loopback(), 0};
    if (tls) settings.tls = makeServerTlsContext(material());
    settings.tlsHandshakeTimeout = milliseconds(300);
    settings.headerTimeout = milliseconds(300);
    settings.bodyTimeout = milliseconds(300);
    settings.idleTimeout = milliseconds(300);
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

}  // namespace
}  // namespace veltrix::test
