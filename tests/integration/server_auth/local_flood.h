#pragma once

// Hostile clients from one local process that hold the server's connections
// the cheap ways: TCP connections that send nothing or a piece of a TLS hello,
// TLS connections that never send a request, heads sent a byte at a time,
// and whole heads whose declared body never comes. Each loop connects again
// as soon as the server closes its connection.

#include <utility>  // before Boost 1.74's asio/awaitable.hpp, which misses it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace veltrix::test {

// Floods at full size only when VELTRIX_FULL_FLOODS=1 (the benchmark), for
// VELTRIX_FLOOD_SECONDS (40 by default).
inline bool fullFloods() {
  const char* full = std::getenv("VELTRIX_FULL_FLOODS");
  return full && std::string(full) == "1";
}

inline std::chrono::seconds floodLength() {
  const char* seconds = std::getenv("VELTRIX_FLOOD_SECONDS");
  return std::chrono::seconds(seconds ? std::max(1, std::atoi(seconds)) : 40);
}

class LocalFlood {
 public:
  enum class Kind {
    helloPiece,  // a TCP connection and 11 bytes of a TLS hello
    nothing,     // a TCP connection that sends nothing
    idleTls,     // a TLS handshake, then no request
    slowHead,    // a TLS handshake, then a request head a byte every 200 ms
    // A TLS handshake, then a whole head declaring 1,000 bytes of body that
    // never come: to the register route, or to a path no route serves.
    bodylessRegister,
    bodylessMissing,
  };

  explicit LocalFlood(int port)
      : endpoint_(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
        tls_(boost::asio::ssl::context::tls_client) {
    tls_.set_verify_mode(boost::asio::ssl::verify_none);
  }
  ~LocalFlood() { stop(); }
  LocalFlood(const LocalFlood&) = delete;
  LocalFlood& operator=(const LocalFlood&) = delete;

  // Before start().
  void add(Kind kind, int loops) {
    for (int i = 0; i < loops; ++i) boost::asio::co_spawn(context_, loop(kind), boost::asio::detached);
    loops_ += loops;
  }
  void start() {
    thread_ = std::thread([this] { context_.run(); });
  }
  void stop() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Loops that hold a connection in the state they aim for, now.
  int holding() const { return holding_.load(); }
  int loops() const { return loops_; }
  // Connections made so far.
  long connections() const { return connections_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> loop(Kind kind) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    static const std::string kHelloPiece("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    static const std::string kHead = "GET /api/auth/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    char byte = 0;
    for (;;) {
      tcp::socket socket(context_);
      co_await socket.async_connect(endpoint_, token);
      if (ec) {
        asio::steady_timer pause(context_, std::chrono::milliseconds(20));
        co_await pause.async_wait(token);
        continue;
      }
      ++connections_;
      if (kind == Kind::nothing || kind == Kind::helloPiece) {
        if (kind == Kind::helloPiece) co_await asio::async_write(socket, asio::buffer(kHelloPiece), token);
        ++holding_;
        co_await socket.async_read_some(asio::buffer(&byte, 1), token);
        --holding_;
        continue;
      }
      // A few handshakes at a time, as an attacker that wants them all to
      // succeed would: a thousand at once would each take seconds.
      while (handshaking_ >= kHandshakesAtOnce) {
        asio::steady_timer pause(context_, std::chrono::milliseconds(5));
        co_await pause.async_wait(token);
      }
      asio::ssl::stream<tcp::socket&> stream(socket, tls_);
      ++handshaking_;
      co_await stream.async_handshake(asio::ssl::stream_base::client, token);
      --handshaking_;
      if (ec) continue;
      if (kind == Kind::bodylessRegister || kind == Kind::bodylessMissing) {
        static const std::string kRegister =
            "POST /api/auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 1000\r\n\r\n";
        static const std::string kMissing =
            "POST /api/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kind == Kind::bodylessRegister ? kRegister : kMissing), token);
        if (ec) continue;
        ++holding_;
        // Until the server closes it (any answer is read and ignored).
        while (!ec) co_await stream.async_read_some(asio::buffer(&byte, 1), token);
        --holding_;
        continue;
      }
      ++holding_;
      if (kind == Kind::idleTls) {
        co_await stream.async_read_some(asio::buffer(&byte, 1), token);
      } else {
        for (std::size_t sent = 0;; ++sent) {
          co_await asio::async_write(stream, asio::buffer(kHead.data() + sent % kHead.size(), 1), token);
          if (ec) break;
          asio::steady_timer pause(context_, std::chrono::milliseconds(200));
          co_await pause.async_wait(token);
        }
      }
      --holding_;
    }
  }

  tcp::endpoint endpoint_;
  boost::asio::ssl::context tls_;
  boost::asio::io_context context_{1};
  std::thread thread_;
  std::atomic<int> holding_{0};
  std::atomic<long> connections_{0};
  int loops_ = 0;
  static constexpr int kHandshakesAtOnce = 32;
  int handshaking_ = 0;  // on the flood's thread
};

}  // namespace veltrix::test
