#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>

namespace veltrix {

// The two transports a connection runs on.
using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Where a connection stands, as the server sees it when it must make room at
// a cap (closing_order.h weighs it).
enum class ConnectionStanding : int {
  helloPending,    // TLS handshake, the client's hello not yet whole
  handshaking,     // TLS handshake past the client's hello
  requestPending,  // waiting for its first request
  headPending,     // part of a request head, and no more
  bodyPending,     // a whole head whose body has not begun, a stranger's body, a body being dropped
  idle,            // waiting for the next request after an answer
  busy,            // answering, reading a session's body, closing; WebSocket sessions
};

// A live connection of a server, as the server's shutdown and its caps see it.
class ServerConnection {
 public:
  struct Standing {
    ConnectionStanding standing = ConnectionStanding::busy;
    std::chrono::steady_clock::time_point since;  // when it came to stand there
    // No request on it has carried a valid session token (yet). A busy
    // stranger may still be closed to make room for a newcomer, oldest first.
    bool stranger = false;
    // In helloPending: helloArrived() has answered true before.
    bool helloSeen = false;
  };

  virtual ~ServerConnection() = default;
  // Ends the connection soon: an idle one at once, a busy one after its
  // current answer (HTTP) or with a 1001 close (WebSocket). Any thread.
  virtual void shutdown() = 0;
  // Where the connection stands now. Any thread.
  virtual Standing standing() const { return {}; }
  // In helloPending: the client's whole first TLS record has arrived and
  // waits to be read; in handshaking: the client's next bytes have arrived.
  // Either way the connection is about to move on, and only the server is
  // slow. Any thread.
  virtual bool helloArrived() const { return false; }
  // Closes the connection unless it has become busy meanwhile; with
  // `evenBusy`, a busy one too as long as it is still a stranger's. Answers
  // false when it was chosen before (or cannot be closed this way). Any thread.
  virtual bool evict(bool /*evenBusy*/) { return false; }
};

}  // namespace veltrix
