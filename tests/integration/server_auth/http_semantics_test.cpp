// HTTP as written, probed with raw requests over TLS the way a hostile or a
// careless client sends them: HEAD, more than one Host field, and a body over
// the limit streamed right behind its head.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "session_server.h"

namespace veltrix::test {
namespace {

namespace asio = boost::asio;

class HttpSemanticsTest : public SessionServerTest {
 protected:
  // Sends `request` on a new TLS connection, then answers all the server
  // sends until it closes (or 10 s pass without a byte).
  std::string exchange(const std::string& request) {
    asio::io_context context;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(context, tls);
    stream.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server_->port())});
    timeval limit{10, 0};  // never hang the test
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
    std::string answer;
    char buffer[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = stream.read_some(asio::buffer(buffer), ec);
      answer.append(buffer, n);
      if (ec) break;
    }
    return answer;
  }
};

// Splits the answers to pipelined requests (`heads` tells which of them were
// HEAD: their answers carry a Content-Length but no body) into
// "<status> <body bytes>" each, and "+<n>" for bytes left over.
std::string summarise(const std::string& answer, const std::vector<bool>& heads) {
  std::string out;
  std::size_t at = 0;
  for (bool head : heads) {
    const std::size_t end = answer.find("\r\n\r\n", at);
    if (end == std::string::npos) return out + "no head";
    const std::string block = answer.substr(at, end + 4 - at);
    const std::string status = block.substr(9, 3);
    std::size_t length = 0;
    if (const auto field = block.find("Content-Length: "); field != std::string::npos) {
      length = std::stoul(block.substr(field + 16));
    }
    at = end + 4;
    const std::size_t body = head ? 0 : std::min(length, answer.size() - at);
    at += body;
    out += status + " " + std::to_string(body) + (head ? " (declared " + std::to_string(length) + ")" : "") + "; ";
  }
  if (at < answer.size()) out += "+" + std::to_string(answer.size() - at);
  return out;
}

TEST_F(HttpSemanticsTest, HeadIsGetWithoutTheBodyAndOneHostFieldAtMost) {
  server_->setEmail(kUser);
  const std::string health = exchange("GET /api/auth/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string missing =
      exchange("GET /api/auth/nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const auto bodyLength = [](const std::string& answer) {
    return std::to_string(answer.size() - answer.find("\r\n\r\n") - 4);
  };
  static const struct {
    const char* name;
    const char* request;
    std::vector<bool> heads;
    // "{length}" and "{missing}": the body lengths of the GET answers for
    // health and for a path no route serves.
    const char* expected;
  } kCases[] = {
      {"HEAD of health, then its GET on the same connection",
       "HEAD /api/auth/health HTTP/1.1\r\nHost: localhost\r\n\r\n"
       "GET /api/auth/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       {true, false},
       "200 0 (declared {length}); 200 {length}; "},
      {"HEAD of a path no route serves",
       "HEAD /api/auth/nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       {true},
       "404 0 (declared {missing}); "},
      {"HEAD of a route for POST only",
       "HEAD /api/auth/challenge HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       {true},
       "404 0 (declared {missing}); "},
      {"two Host fields, loopback first",
       "GET /api/auth/health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
       {false},
       "400 "},
      {"two Host fields, loopback second",
       "GET /api/auth/health HTTP/1.1\r\nHost: evil.example\r\nhost: localhost\r\n\r\n",
       {false},
       "400 "},
      {"two Host fields alike", "GET /api/auth/health HTTP/1.1\r\nHost: localhost\r\nHOST: localhost\r\n\r\n",
       {false},
       "400 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find("{length}")) != std::string::npos;) {
      expected.replace(at, 8, bodyLength(health));
    }
    for (std::size_t at; (at = expected.find("{missing}")) != std::string::npos;) {
      expected.replace(at, 9, bodyLength(missing));
    }
    const std::string answer = exchange(c.request);
    const std::string summary = summarise(answer, c.heads);
    // A refused head is answered with a body of its own, then the end.
    if (expected.size() == 4) {
      EXPECT_EQ(summary.substr(0, 4), expected) << answer;
      EXPECT_EQ(summary.find('+'), std::string::npos) << answer;
    } else {
      EXPECT_EQ(summary, expected) << answer;
    }
  }
}

// A client that sends its body right behind the head, without waiting for
// an interim answer, must read the 413 when the body is over the limit, not a
// reset in the middle of its upload: the server reads and drops the rest
// (within bounds) before it closes. Repeated, since the close races the
// upload.
TEST_F(HttpSemanticsTest, OverLimitBodyStreamedBehindItsHeadReadsItsRefusal) {
  static const struct {
    const char* name;
    std::size_t length;
    int tries;
  } kCases[] = {
      {"over the register route's limit", 1024 * 1024, 60},
      {"over the server's limit", LocalServer::kMaxBodySize + 1, 8},
  };
  const std::string piece(64 * 1024, 'x');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int refused = 0;
    std::string failures;
    for (int i = 0; i < c.tries; ++i) {
      asio::io_context context;
      asio::ssl::context tls(asio::ssl::context::tls_client);
      tls.set_verify_mode(asio::ssl::verify_none);
      asio::ssl::stream<asio::ip::tcp::socket> stream(context, tls);
      stream.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server_->port())});
      timeval limit{10, 0};  // never hang the test
      ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      stream.handshake(asio::ssl::stream_base::client);
      const std::string head = "POST /api/auth/register HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                               "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(head + piece), ec);
      for (std::size_t sent = piece.size(); sent < c.length && !ec; sent += piece.size()) {
        asio::write(stream, asio::buffer(piece.data(), std::min(piece.size(), c.length - sent)), ec);
      }
      const std::string wrote = ec ? " (upload: " + ec.message() + ")" : "";
      std::string answer;
      char buffer[4096];
      for (ec = {}; !ec && answer.find("\r\n\r\n") == std::string::npos;) {
        answer.append(buffer, stream.read_some(asio::buffer(buffer), ec));
      }
      if (answer.rfind("HTTP/1.1 413 ", 0) == 0) {
        ++refused;
      } else {
        failures += "\n" + std::to_string(i) + ": " + answer.substr(0, answer.find("\r\n")) + wrote + " read: " +
                    ec.message();
      }
    }
    EXPECT_EQ(refused, c.tries) << failures;
  }
  // The same from Python's TLS stack, the body sent in one go with the head.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("python: ") + c.name);
    ChildProcess process({VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/server_auth/streaming_client.py",
                          std::to_string(server_->port()), std::to_string(c.tries), std::to_string(c.length)});
    std::vector<std::string> lines;
    ASSERT_EQ(process.finish(lines), 0) << process.errors();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(nlohmann::json::parse(lines.back())["statuses"],
              (nlohmann::json{{"HTTP/1.1 413 Payload Too Large", c.tries}}))
        << lines.back();
  }
}

}  // namespace
}  // namespace veltrix::test
