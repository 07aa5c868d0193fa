#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace veltrix {

// The two transports a connection runs on.
using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A live connection of a server, as the server's shutdown sees it.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // Ends the connection soon: an idle one at once, a busy one after its
  // current answer (HTTP) or with a 1001 close (WebSocket). Any thread.
  virtual void shutdown() = 0;
};

}  // namespace veltrix
