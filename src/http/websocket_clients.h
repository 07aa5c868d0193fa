#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace veltrix {

// The connected WebSocket clients of the event channel, as the server's stop
// uses them. Implemented by the event channel's broadcaster.
class WebSocketClients {
 public:
  virtual ~WebSocketClients() = default;
  virtual std::size_t clientCount() const = 0;
  // Sends the event to every client and completes when every write has
  // completed or `timeoutMs` has passed.
  virtual boost::asio::awaitable<void> emitAndWait(std::string type, nlohmann::json payload, int timeoutMs) = 0;
  // Closes every open client connection with 1001 ("going away"); not awaited.
  virtual void closeAll() = 0;
};

}  // namespace veltrix
