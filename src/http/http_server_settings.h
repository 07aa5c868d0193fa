#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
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
  // Live connections (WebSocket sessions included) and, among them, those
  // still in their TLS handshake. A newcomer over either cap makes room: the
  // connection that has done least is closed (one whose TLS hello is not yet
  // whole, then an unfinished head, then a handshake stalled past the hello,
  // then the one idle longest; never one that is busy). Only when none can be
  // closed is the newcomer refused. Memory stays bounded by the connection cap.
  std::size_t maxConnections = 1024;
  std::size_t maxHandshakes = 512;
  // While either count is at least half its cap, a new handshake, head or
  // wait for a request gets at most this long.
  std::chrono::milliseconds pressuredTimeout{2'000};
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds headerTimeout{30'000};      // first byte to the end of the head
  std::chrono::milliseconds bodyTimeout{60'000};        // the whole body, from when it is asked for
  std::chrono::milliseconds idleTimeout{60'000};        // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{60'000};       // one whole answer
  std::chrono::milliseconds closeTimeout{2'000};        // orderly close after the last answer
  // Where the lines clients can cause (the caps, failed connections) go.
  std::shared_ptr<RequestLogThrottle> clientLog = std::make_shared<RequestLogThrottle>();
};

}  // namespace veltrix
