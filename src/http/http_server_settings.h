#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/http_parser.h"
#include "http/request_log_throttle.h"

namespace veltrix {

struct HttpServerSettings {
  boost::asio::ip::tcp::endpoint endpoint;
  // The TLS configuration; none means plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  HttpParser::Limits limits;
  // Response compression (gzip, deflate) when the client accepts it.
  bool compressResponses = false;
  // Loops of one thread each that connections are spread over in turn; with
  // none, each connection runs on a strand of its own on the server's
  // executor.
  std::vector<boost::asio::any_io_executor> connectionExecutors;
  // Threads for work that blocks, never an I/O thread: the routes' blocking
  // work and large bodies' parsing (each request carries it as
  // HttpRequest::blocking) and the heap's trim after a burst. Required.
  boost::asio::any_io_executor blocking;
  // Live connections (WebSocket sessions included), those among them still
  // in their TLS handshake, and strangers: those on which no request has yet
  // carried a valid session token. A newcomer over a cap makes room: the
  // connection stalled longest in its phase is closed (closing_order.h has
  // the order), never one in the first moments of its hello, handshake, head
  // or answer (`firstMoments`): the newcomer waits for one to leave them
  // instead. A newcomer whose client has sent nothing yet waits aside (a
  // descriptor, no more, until a first request's deadline; twice
  // maxConnections of them at most), so that those whose hello or request
  // is there go first. While strangers hold maxStrangers or more, only a
  // stranger is closed for a newcomer: the rest of the cap stays for
  // registered clients, whose connections are never closed while busy. Only
  // when none can be closed, now or once out of its first moments, is the
  // newcomer refused. Memory stays bounded by the connection cap.
  std::size_t maxConnections = 1024;
  std::size_t maxHandshakes = 512;
  std::size_t maxStrangers = 512;
  std::chrono::milliseconds firstMoments{1'000};
  // While the connections or the handshakes are at least half their cap,
  // each phase of a connection but a route's answer gets at most this long.
  std::chrono::milliseconds pressuredTimeout{2'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds headerTimeout{30'000};      // first byte to the end of the head
  std::chrono::milliseconds bodyTimeout{60'000};        // the whole body (read or dropped), from when it is asked for
  std::chrono::milliseconds idleTimeout{60'000};        // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{60'000};       // one whole answer; a file answer gets more:
  std::uint64_t fileBytesPerSecond = 1024 * 1024;       // its length at this rate on top
  std::chrono::milliseconds closeTimeout{2'000};        // orderly close after the last answer
  // From the head to the route's answer, its body included. Not shortened
  // under pressure: a route may wait on the network or the user, and a
  // stranger's request is closed to make room anyway.
  std::chrono::milliseconds answerTimeout{300'000};
  // After an answer that ends the connection (a 413 among them), what the
  // client goes on sending is read and dropped, so that it reads the answer
  // instead of a reset: while bytes keep coming (closeTimeout at most between
  // two), up to this many, for bodyTimeout at most (shortened under pressure).
  std::uint64_t refusedBodyDrain = 64ull * 1024 * 1024;
  // Where the lines clients can cause (the caps, failed connections) go.
  std::shared_ptr<RequestLogThrottle> clientLog = std::make_shared<RequestLogThrottle>();
};

}  // namespace veltrix
