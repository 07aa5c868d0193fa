// A route that keeps a client waiting hears when that client goes: the
// connection closes at once when the client closes, ends its sending or
// resets, over TLS or not, while a client that stays and sends its next
// request keeps its turn and gets both answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/event_loop.h"
#include "http/http_server.h"
#include "http/router.h"
#include "http/tls_context.h"
#include "server_fixture.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The handlers run on the server's loop while the test body watches from its own thread, so the
// two sides share nothing but the three atomics below.
class ClientGoneTest : public ServerTest {
 protected:
  // Port 0 lets the system pick a free port, so a plain and a TLS server can run side by side;
  // callers read it back with localPort(). Servers made by one test share the same counters.
  std::shared_ptr<HttpServer> serve(bool tls) {
    HttpServerSettings settings;
    settings.endpoint = {asio::ip::address_v4::loopback(), 0};
    settings.blocking = blocking.executor();
    if (tls) settings.tls = makeServerTlsContext(material());
    auto router = std::make_shared<Router>();
    // POST /wait -> 204 once the test releases it or its client has gone.
    router->post("/wait", [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
      auto gone = request.clientGone();
      gone->connect([this] { ++gone_; });
      ++waiting_;
      // Awaiting a timer suspends the coroutine instead of blocking its thread, so the executor
      // can go on serving the connection while the handler waits. Either flag is noticed within
      // about 10 ms.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (!released_ && !gone->fired()) {
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      // Reached only once the loop has ended, so a count back at 0 shows that the handler resumed,
      // not merely that the signal fired.
      --waiting_;
      co_return HttpResponse(204);
    });
    auto chain = std::make_shared<const MiddlewareChain>(std::vector<std::shared_ptr<Middleware>>{}, router);
    auto server = std::make_shared<HttpServer>(loop.executor(), settings, chain);
    server->listen();
    server->startAccepting();
    return server;
  }

  std::atomic<int> waiting_{0};
  std::atomic<int> gone_{0};
  std::atomic<bool> released_{false};
};

// An empty body makes the request complete with its head, and HTTP/1.1 without "Connection: close"
// keeps the connection open for another.
constexpr const char* kRequest = "POST /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

enum class Leave { close, endSending, reset };

TEST_F(ClientGoneTest, AClientThatGoesIsHeardAtOnce) {
  static constexpr struct {
    const char* name;
    bool tls;
    Leave how;
  } kCases[] = {
      {"closes", false, Leave::close},
      {"ends its sending", false, Leave::endSending},
      {"resets", false, Leave::reset},
      {"closes a TLS connection", true, Leave::close},
  };
  auto plain = serve(false);
  auto tls = serve(true);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto& server = c.tls ? tls : plain;
    // The counters outlive a case. waiting_ is already back at 0, because the previous case waited
    // for that.
    gone_ = 0;
    asio::io_context context;
    asio::ssl::context clientTls(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> stream(context, clientTls);
    // The TCP socket under the TLS stream. The plain cases use it directly, and closing it in the
    // TLS case ends the connection without a close_notify.
    auto& socket = stream.next_layer();
    socket.connect({asio::ip::address_v4::loopback(), server->localPort()});
    if (c.tls) {
      stream.handshake(asio::ssl::stream_base::client);
      asio::write(stream, asio::buffer(std::string(kRequest)));
    } else {
      asio::write(socket, asio::buffer(std::string(kRequest)));
    }
    ASSERT_TRUE(waitFor([&] { return waiting_ == 1; }, 10s));
    // Nothing yet: the client is still there.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gone_, 0);

    const auto left = std::chrono::steady_clock::now();
    if (c.how == Leave::reset) {
      // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
      // end.
      const linger now{1, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    if (c.how == Leave::endSending) {
      // Only the sending half ends; the client's socket stays open, so the connection count can
      // reach 0 only if the server closes its side.
      socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    } else {
      socket.close();
    }
    // released_ stays false in this test, so the handler can end only through the client's going.
    EXPECT_TRUE(waitFor([&] { return gone_ == 1 && waiting_ == 0 && server->connectionCount() == 0; }, 10s))
        << gone_ << " gone, " << waiting_ << " waiting, " << server->connectionCount() << " connections";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
  }
  runOn(loop.executor(), plain->shutdown());
  runOn(loop.executor(), tls->shutdown());
}

TEST_F(ClientGoneTest, AClientThatSendsItsNextRequestStays) {
  auto server = serve(false);
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::address_v4::loopback(), server->localPort()});
  timeval limit{10, 0};  // never hang the test
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(std::string(kRequest)));
  ASSERT_TRUE(waitFor([&] { return waiting_ == 1; }, 10s));
  // Sent while the first request is still unanswered, so the server has unread bytes from a client
  // that is present.
  asio::write(socket, asio::buffer(std::string(kRequest)));
  // Several looks at the socket later, it still counts as there.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(gone_, 0);
  EXPECT_EQ(server->connectionCount(), 1u);

  // The flag stays set, so the second request's handler skips its wait and answers directly.
  released_ = true;
  std::string answers;
  char buffer[1024];
  boost::system::error_code ec;
  // Looks for a second status line after the first. With none yet, npos + 1 wraps to 0 and the
  // search finds nothing again; with one at 0, it resumes from 1. Answers may arrive split or
  // together.
  while (answers.find("HTTP/1.1 204", answers.find("HTTP/1.1 204") + 1) == std::string::npos && !ec) {
    answers.append(buffer, socket.read_some(asio::buffer(buffer), ec));
  }
  EXPECT_FALSE(ec) << ec.message() << ": " << answers;
  EXPECT_EQ(gone_, 0);
  socket.close();
  runOn(loop.executor(), server->shutdown());
}

}  // namespace
}  // namespace veltrix::test
