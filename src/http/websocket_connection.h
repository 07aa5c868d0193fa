#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veltrix {

class HttpRequest;

// An upgraded WebSocket connection as its route sees it. The connection keeps
// itself alive while it is open; holders that must not keep it alive (a
// table of clients) hold it weakly.
class WebSocketConnection {
 public:
  using Completion = std::function<void(boost::system::error_code)>;

  virtual ~WebSocketConnection() = default;

  // Queues one text frame; frames go out one at a time, in call order. `done`
  // runs once, on the connection's executor, with the write's result. A failed
  // write ends the connection. May be called from any thread.
  virtual void sendText(std::string text, Completion done = {}) = 0;

  // Sends a close frame with `code` after the frames queued before it and ends
  // the connection. `done` runs once, on the connection's executor. Calling it
  // on a connection that is closing or closed does nothing but call `done`
  // with an error. May be called from any thread.
  virtual void close(std::uint16_t code, Completion done = {}) = 0;

  // True until the connection begins to close. May be called from any thread.
  virtual bool isOpen() const = 0;

  // Called on the connection's executor with each text message from the
  // client. Set it in the upgrade action; messages that arrive without a
  // handler are dropped.
  virtual void onText(std::function<void(std::string)> handler) = 0;

  // Called once, on the connection's executor, when the connection has ended
  // for whatever reason; added after the end, it is called soon after.
  virtual void onClose(std::function<void()> handler) = 0;

  // The request that was upgraded (path, query, headers, peer).
  virtual const HttpRequest& request() const = 0;

  virtual boost::asio::any_io_executor executor() const = 0;
};

// What a WebSocket route hands to the connection once the upgrade is agreed.
struct WebSocketUpgrade {
  // The largest message the client may send; larger ones end the connection.
  std::size_t maxMessageSize = 16384;
  // Runs on the connection's executor once the handshake has completed.
  std::function<void(std::shared_ptr<WebSocketConnection>)> onUpgrade;
};

}  // namespace veltrix
