#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_safe.h"
#include "http/websocket_clients.h"
#include "http/websocket_connection.h"

namespace veltrix {

// The connected clients of the event channel and the one way to send them an
// event: a text frame {"type": <name>, "payload": <JSON or null>} to each.
//
// The table holds connections weakly; a connection leaves it when it ends,
// when a write to it fails, or when a send finds it no longer open. The lock
// is held only while the table is copied or changed, never during a write,
// so a slow client never holds up a sender. Every method may be called from
// any thread. The shell makes one for the process; it serves every server
// that is built, one after another.
class NotificationBroadcaster : public WebSocketClients,
                                public std::enable_shared_from_this<NotificationBroadcaster> {
 public:
  NotificationBroadcaster() = default;
  NotificationBroadcaster(const NotificationBroadcaster&) = delete;
  NotificationBroadcaster& operator=(const NotificationBroadcaster&) = delete;

  // Adds a connection (again: replaces its entry) and arranges its removal
  // when it ends.
  void registerClient(const std::shared_ptr<WebSocketConnection>& connection);

  std::size_t clientCount() const override;

  // Sends the event to every client and returns at once.
  void emit(const std::string& type, const AnyValue& payload = nullptr);

  // Sends like emit() and completes once every frame of this event has been
  // written (or failed) or `timeoutMs` has passed, whichever comes first;
  // at once when nothing was sent. Blocks no thread: the caller is suspended.
  boost::asio::awaitable<void> emitAndWait(std::string type, nlohmann::json payload, int timeoutMs) override;

  // Closes every open client with 1001 ("going away"); does not wait.
  void closeAll() override;

 private:
  using Completion = std::function<void()>;

  // Writes the frame to each open client. For each frame, before its write,
  // `perFrame` (when set) is asked for a completion that runs once the write
  // has completed, whatever its result. Answers the number of frames
  // written, or none when the event could not be serialized.
  std::optional<std::size_t> send(const std::string& type, const nlohmann::json& payload,
                                  const std::function<Completion()>& perFrame);
  void remove(std::uint64_t id);

  struct Entry {
    const WebSocketConnection* identity;
    std::weak_ptr<WebSocketConnection> connection;
  };

  mutable std::mutex mutex_;  // guards what follows
  std::map<std::uint64_t, Entry> clients_;
  std::uint64_t nextId_ = 1;
};

}  // namespace veltrix
