// The connection watchdog: a client that stalls in any phase is cut off.
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "http/event_loop.h"
#include "http/router.h"
#include "http/tls_context.h"
#include "server_fixture.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix::test {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class HttpServerTimeoutTest : public ServerTest {
 protected:
  std::shared_ptr<HttpServer> serve(bool tls, const std::function<void(HttpServerSettings&)>& adjust = {}) {
    HttpServerSettings settings;
    settings.endpoint = {asio::ip::address_v4::loopback(), 0};
    settings.blocking = blocking.executor();
    if (tls) settings.tls = makeServerTlsContext(material());
    settings.tlsHandshakeTimeout = milliseconds(300);
    settings.headerTimeout = milliseconds(300);
    settings.bodyTimeout = milliseconds(300);
    settings.idleTimeout = milliseconds(300);
    settings.answerTimeout = milliseconds(300);
    if (adjust) adjust(settings);
    auto router = std::make_shared<Router>();
    // POST /x -> 204; with "X-Hold" only once the test releases it. With
    // "X-Session" the request counts as a registered client's, as if the
    // authentication had verified its session token.
    router->post("/x", [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
      if (request.header("X-Session")) request.noteSession();
      if (request.header("X-Hold")) {
        ++holding_;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!released_) {
          pause.expires_after(milliseconds(10));
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
      co_return HttpResponse(204);
    });
    // POST /body -> 204 once its body (up to 1 KiB) has been read.
    router->post("/body", [](HttpRequest& request) -> asio::awaitable<HttpResponse> {
      co_await request.readBody(1024);
      co_return HttpResponse(204);
    });
    // GET /file -> the file `file`.
    router->get("/file", [this](HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return HttpResponse::fromFile(FileBody::open(file_.string()), "application/octet-stream");
    });
    auto chain = std::make_shared<const MiddlewareChain>(std::vector<std::shared_ptr<Middleware>>{}, router);
    auto server = std::make_shared<HttpServer>(loop.executor(), settings, chain);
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

  std::atomic<int> holding_{0};
  std::atomic<bool> released_{false};
  std::filesystem::path file_;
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
      {"route that never answers", false, "POST /x HTTP/1.1\r\nX-Hold: 1\r\nContent-Length: 0\r\n\r\n", ""},
      {"whole head whose body never comes", false, "POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\n", ""},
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
  released_ = true;
  runOn(loop.executor(), plain->shutdown());
  runOn(loop.executor(), tls->shutdown());
}

// Near a cap every phase gets the short deadline, the body and a body
// dropped after the answer included, not only the handshake, the head and
// the wait for a request.
TEST_F(HttpServerTimeoutTest, UnderPressureTheBodyPhasesAreCutShortToo) {
  static const struct {
    const char* name;
    const char* bytes;
    const char* answer;  // its status line, when it gets one
  } kCases[] = {
      {"body a route waits for", "POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\n", ""},
      {"body dropped after the answer", "POST /nowhere HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
  };
  auto server = serve(false, [](HttpServerSettings& settings) {
    settings.maxConnections = 4;  // two connections are pressure
    settings.bodyTimeout = milliseconds(60'000);
    settings.idleTimeout = milliseconds(60'000);
    settings.pressuredTimeout = milliseconds(300);
  });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    asio::ip::tcp::socket other(context);
    other.connect({asio::ip::address_v4::loopback(), server->localPort()});
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 1; }, std::chrono::seconds(10)));
    std::string answer;
    const milliseconds took = stall(server->localPort(), c.bytes, answer);
    EXPECT_LT(took, milliseconds(5000)) << "cut at the short deadline, not the usual one";
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.answer) << log.joined();
    other.close();
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }, std::chrono::seconds(10)));
  }
  runOn(loop.executor(), server->shutdown());
}

// A file answer has one deadline for the whole of it: a reader that takes
// each piece just in time for a deadline per piece is still cut off.
TEST_F(HttpServerTimeoutTest, SlowReaderOfAFileAnswerIsCutAtItsDeadline) {
  file_ = scratch.path() / "large";
  constexpr std::size_t kLength = 32 * 1024 * 1024;
  {
    std::ofstream out(file_, std::ios::binary);
    const std::string block(1024 * 1024, 'f');
    for (std::size_t i = 0; i < kLength / block.size(); ++i) out << block;
  }
  auto server = serve(false, [](HttpServerSettings& settings) {
    settings.writeTimeout = milliseconds(300);
    settings.fileBytesPerSecond = 64 * 1024 * 1024;  // the whole file: 0.8 s
  });
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::address_v4::loopback(), server->localPort()});
  asio::write(socket, asio::buffer(std::string("GET /file HTTP/1.1\r\n\r\n")));
  timeval limit{10, 0};  // never hang the test
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t received = 0;
  boost::system::error_code ec;
  std::vector<char> buffer(64 * 1024);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!ec && received < kLength && std::chrono::steady_clock::now() < giveUp) {
    received += socket.read_some(asio::buffer(buffer), ec);
    std::this_thread::sleep_for(milliseconds(50));  // the reader's pace: 128 KiB well inside 300 ms
  }
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(received, kLength / 2);
  runOn(loop.executor(), server->shutdown());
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
  runOn(loop.executor(), server->shutdown());
}

// At a cap a newcomer is served: the connection stalled longest in its phase
// is closed to make room (a stalled head before a keep-alive wait), or, while
// every one is in its first moments, the first to leave them, once it has.
// Busy connections are never closed; only when every connection is busy is
// the newcomer refused, at once.
TEST_F(HttpServerTimeoutTest, AtTheCapsTheConnectionStalledLongestMakesRoom) {
  static const struct {
    const char* name;
    bool tls;
    int held;            // connections held before the newcomer
    const char* bytes;   // what each held connection sends
    int answered;        // how many of them have had an answer first (a keep-alive wait since)
    int headAt;          // which of them sends a piece of a head after that (-1: none)
    int firstMomentsMs;  // the server's settings.firstMoments
    int closed;          // the one the server closes for the newcomer
  } kCases[] = {
      {"connections that sent nothing: the one stalled longest goes", false, 8, "", 0, -1, 0, 0},
      {"a stalled head goes before keep-alive waits", false, 8, "", 8, 5, 0, 5},
      {"TLS hellos not yet whole: the one stalled longest goes", true, 4, "\x16\x03\x01\x02", 0, -1, 0, 0},
      {"all in their first moments: the first to leave them goes, once it has", false, 8, "", 0, -1, 1'000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.tls, [&c](HttpServerSettings& settings) {
      settings.maxConnections = 8;
      settings.maxHandshakes = 4;
      settings.firstMoments = milliseconds(c.firstMomentsMs);
      settings.tlsHandshakeTimeout = milliseconds(20'000);
      settings.headerTimeout = milliseconds(20'000);
      settings.idleTimeout = milliseconds(20'000);
      settings.pressuredTimeout = milliseconds(20'000);
    });
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < c.held; ++i) {
      auto& socket = held.emplace_back(context);
      socket.connect({asio::ip::address_v4::loopback(), server->localPort()});
      timeval limit{10, 0};  // never hang the test
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (i < c.answered) {
        asio::write(socket, asio::buffer(std::string("POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n")));
        std::string answer;
        asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
      }
      if (*c.bytes) asio::write(socket, asio::buffer(std::string(c.bytes)));
      ASSERT_TRUE(waitFor([&] { return server->connectionCount() == static_cast<std::size_t>(i + 1); },
                          std::chrono::seconds(10)));
    }
    if (c.headAt >= 0) asio::write(held[c.headAt], asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\n")));
    const auto served = curl({"-X", "POST", std::string(c.tls ? "https" : "http") + "://127.0.0.1:" +
                                                 std::to_string(server->localPort()) + "/x"});
    EXPECT_EQ(served.status, 204) << served.error;
    for (int i = 0; i < c.held; ++i) {
      boost::system::error_code ec;
      held[i].non_blocking(true);
      char byte;
      if (i == c.closed) {
        held[i].non_blocking(false);
        held[i].read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      } else {
        held[i].read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block) << i << " was closed: " << ec.message();
      }
    }
    for (auto& socket : held) socket.close();
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0 && server->handshakeCount() == 0; },
                        std::chrono::seconds(10)));
    runOn(loop.executor(), server->shutdown());
  }
}

// A genuine client that the scheduler holds back between its connect and its
// TLS hello looks, at first, just like a connection that never sends one: at
// the cap it is not closed for a newcomer while it is in its first moments,
// even when every other connection has done more (finished its handshake).
TEST_F(HttpServerTimeoutTest, AClientInItsFirstMomentsIsNotTheOneClosed) {
  auto server = serve(true, [](HttpServerSettings& settings) {
    settings.maxConnections = 8;
    settings.maxHandshakes = 8;
    settings.firstMoments = milliseconds(2'000);
    settings.tlsHandshakeTimeout = milliseconds(20'000);
    settings.idleTimeout = milliseconds(20'000);
    settings.pressuredTimeout = milliseconds(20'000);
  });
  asio::io_context context;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  const asio::ip::tcp::endpoint endpoint{asio::ip::address_v4::loopback(), server->localPort()};
  const auto connect = [&](Stream& stream) {
    stream.next_layer().connect(endpoint);
    timeval limit{10, 0};  // never hang the test
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  };
  // Seven connections that finished their handshake and ask for nothing.
  std::deque<Stream> idle;
  for (int i = 0; i < 7; ++i) {
    auto& stream = idle.emplace_back(context, tls);
    connect(stream);
    stream.handshake(asio::ssl::stream_base::client);
  }
  ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 7 && server->handshakeCount() == 0; },
                      std::chrono::seconds(10)));
  // The held-back client: connected, its hello not sent yet.
  Stream late(context, tls);
  connect(late);
  ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 8; }, std::chrono::seconds(10)));
  const auto served = curl({"-X", "POST", "https://127.0.0.1:" + std::to_string(server->localPort()) + "/x"});
  EXPECT_EQ(served.status, 204) << served.error;
  // It goes on with its hello and its request, and is answered.
  boost::system::error_code ec;
  late.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << "the held-back client was closed: " << ec.message();
  asio::write(late, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n")), ec);
  std::string answer;
  asio::read_until(late, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 204 No Content") << ec.message();
  // One of the idle ones made room instead. (What the server sent them
  // after their handshake, its session tickets, is read past.)
  int closed = 0;
  for (auto& stream : idle) {
    char buffer[4096];
    stream.next_layer().non_blocking(true);
    do {
      stream.next_layer().read_some(asio::buffer(buffer), ec);
    } while (!ec);
    if (ec != asio::error::would_block) ++closed;
  }
  EXPECT_EQ(closed, 1);
  idle.clear();
  late.next_layer().close();
  ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }, std::chrono::seconds(10)));
  runOn(loop.executor(), server->shutdown());
}

// Strangers (no request of theirs has carried a session) share only part of
// the cap. At the cap a newcomer takes the place of the connection that has
// done least, a whole head whose body has not come before a registered
// client's idle one; while the strangers hold their share, only a stranger
// makes room, the one whose request has run longest when all are at work.
TEST_F(HttpServerTimeoutTest, StrangersMakeRoomBeforeRegisteredClients) {
  static const struct {
    const char* name;
    int sessionsIdle;  // held first: registered clients after an answer
    int bodiless;      // then: strangers' whole heads whose body never comes
    int holding;       // then: strangers' requests that their route holds
    int closed;        // the one the server closes for the newcomer
  } kCases[] = {
      {"a stranger's whole head without its body before an idle session", 4, 4, 0, 4},
      {"the strangers' share full of routes at work: the oldest of them, not an idle session", 4, 0, 4, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    holding_ = 0;
    released_ = false;
    auto server = serve(false, [](HttpServerSettings& settings) {
      settings.maxConnections = 8;
      settings.maxStrangers = 4;
      settings.bodyTimeout = milliseconds(20'000);
      settings.idleTimeout = milliseconds(20'000);
      settings.answerTimeout = milliseconds(20'000);
      settings.pressuredTimeout = milliseconds(20'000);
    });
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> held;
    const auto hold = [&](const std::string& bytes) {
      auto& socket = held.emplace_back(context);
      socket.connect({asio::ip::address_v4::loopback(), server->localPort()});
      timeval limit{10, 0};  // never hang the test
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      asio::write(socket, asio::buffer(bytes));
      return &socket;
    };
    for (int i = 0; i < c.sessionsIdle; ++i) {
      auto* socket = hold("POST /x HTTP/1.1\r\nX-Session: 1\r\nContent-Length: 0\r\n\r\n");
      std::string answer;
      asio::read_until(*socket, asio::dynamic_buffer(answer), "\r\n\r\n");
    }
    for (int i = 0; i < c.bodiless; ++i) {
      hold("POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
      ASSERT_TRUE(waitFor([&] { return server->connectionCount() == held.size(); }, std::chrono::seconds(10)));
    }
    for (int i = 0; i < c.holding; ++i) {
      hold("POST /x HTTP/1.1\r\nX-Hold: 1\r\nContent-Length: 0\r\n\r\n");
      ASSERT_TRUE(waitFor([&] { return holding_.load() == i + 1; }, std::chrono::seconds(10)));
    }
    ASSERT_EQ(server->strangerCount(), static_cast<std::size_t>(c.bodiless + c.holding));
    const auto served = curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(server->localPort()) + "/x"});
    EXPECT_EQ(served.status, 204) << served.error;
    for (std::size_t i = 0; i < held.size(); ++i) {
      boost::system::error_code ec;
      char byte;
      if (static_cast<int>(i) == c.closed) {
        held[i].read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      } else {
        held[i].non_blocking(true);
        held[i].read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block) << i << " was closed: " << ec.message();
      }
    }
    released_ = true;
    held.clear();
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 0; }, std::chrono::seconds(10)));
    runOn(loop.executor(), server->shutdown());
  }
}

// A newcomer that waits for room while every connection is in its first
// moments, and sends nothing, is cut off when its first request's deadline
// passes, as it would be inside: waiting costs the server a descriptor for
// as long, no more.
TEST_F(HttpServerTimeoutTest, ANewcomerWaitingForRoomThatSendsNothingIsCutOff) {
  auto server = serve(false, [](HttpServerSettings& settings) {
    settings.maxConnections = 2;
    settings.firstMoments = milliseconds(20'000);
    settings.answerTimeout = milliseconds(20'000);
    settings.pressuredTimeout = milliseconds(300);
  });
  // Two strangers' requests that the route holds, in their first moments.
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&] {
      curl({"-X", "POST", "-H", "X-Hold: 1", "http://127.0.0.1:" + std::to_string(server->localPort()) + "/x"});
    });
  }
  ASSERT_TRUE(waitFor([&] { return holding_.load() == 2; }, std::chrono::seconds(10)));
  std::string answer;
  const milliseconds took = stall(server->localPort(), "", answer);
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(5000)) << "cut at the deadline, not kept until there was room";
  EXPECT_EQ(answer, "");
  EXPECT_EQ(server->connectionCount(), 2u) << "neither request was closed for it";
  released_ = true;
  for (auto& thread : busy) thread.join();
  runOn(loop.executor(), server->shutdown());
}

// A registered client's request is never closed to make room.
TEST_F(HttpServerTimeoutTest, WhenEveryConnectionIsBusyTheNewcomerIsRefused) {
  auto server = serve(false, [](HttpServerSettings& settings) {
    settings.maxConnections = 4;
    settings.answerTimeout = milliseconds(60'000);
  });
  // Four registered clients' requests that the route holds until released.
  std::vector<std::thread> busy;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      if (curl({"-X", "POST", "-H", "X-Hold: 1", "-H", "X-Session: 1",
                "http://127.0.0.1:" + std::to_string(server->localPort()) + "/x"})
              .status == 204) {
        ++answered;
      }
    });
  }
  ASSERT_TRUE(waitFor([&] { return holding_.load() == 4; }, std::chrono::seconds(10)));
  std::string answer;
  const milliseconds took = stall(server->localPort(), "", answer);
  EXPECT_LT(took, milliseconds(5000)) << "closed at once, not at a time-out";
  EXPECT_EQ(answer, "");
  released_ = true;
  for (auto& thread : busy) thread.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(log.count("refusing new ones"), 1u) << log.joined();
  runOn(loop.executor(), server->shutdown());
}

// A client that keeps touching the cap (one connection leaves, two arrive)
// gets the warning written once for the whole spell, not once a touch.
TEST_F(HttpServerTimeoutTest, TheCapWarningIsWrittenOncePerSpell) {
  auto server = serve(false, [](HttpServerSettings& settings) {
    settings.maxConnections = 8;
    settings.idleTimeout = milliseconds(20'000);
    settings.pressuredTimeout = milliseconds(20'000);
  });
  asio::io_context context;
  std::deque<asio::ip::tcp::socket> held;
  const auto open = [&] {
    held.emplace_back(context).connect({asio::ip::address_v4::loopback(), server->localPort()});
  };
  for (int i = 0; i < 8; ++i) open();
  // Closes what the server has closed, then answers how many are left.
  const auto live = [&] {
    std::size_t count = 0;
    for (auto& socket : held) {
      if (!socket.is_open()) continue;
      boost::system::error_code ec;
      char byte;
      socket.non_blocking(true);
      socket.read_some(asio::buffer(&byte, 1), ec);
      if (ec == asio::error::would_block) {
        ++count;
      } else {
        socket.close();
      }
    }
    return count;
  };
  const auto closeOne = [&] {
    for (auto& socket : held) {
      if (socket.is_open()) return socket.close();
    }
  };
  ASSERT_TRUE(waitFor([&] { return live() == 8 && server->connectionCount() == 8; }, std::chrono::seconds(10)));
  for (int touch = 0; touch < 20; ++touch) {
    closeOne();
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() <= 7; }, std::chrono::seconds(10)));
    open();
    open();
    ASSERT_TRUE(waitFor([&] { return live() == 8 && server->connectionCount() == 8; }, std::chrono::seconds(10)));
  }
  EXPECT_LE(log.count("LocalServer: "), 2u) << log.joined();
  held.clear();
  runOn(loop.executor(), server->shutdown());
}

}  // namespace
}  // namespace veltrix::test
