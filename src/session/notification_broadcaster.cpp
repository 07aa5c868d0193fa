/*
 * Serializes an event once, writes that text to each open WebSocket client, and can suspend a
 * coroutine until those writes end or a time limit passes. emit and emitAndWait both go through
 * send, which works on a copy of the client table. Entries are dropped by id through remove,
 * whether a close callback, a failed write or send itself asks for it. emitAndWait counts its
 * writes in a shared Progress, whose callback is raced for by the timer and the last write.
 */
#include "session/notification_broadcaster.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "foundation/log.h"
#include "http/completion_awaitable.h"

namespace veltrix {

namespace asio = boost::asio;

void NotificationBroadcaster::registerClient(const std::shared_ptr<WebSocketConnection>& connection) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // Only the address is compared, never followed, as the connection may be gone. Ids are not
      // reused, so the close callback of a replaced entry finds nothing to erase and cannot remove
      // the new one.
      it = it->second.identity == connection.get() ? clients_.erase(it) : std::next(it);
    }
    id = nextId_++;
    clients_[id] = Entry{connection.get(), connection};
  }
  // Set after the lock is released, because remove() takes the same non-recursive mutex. The weak
  // reference keeps a connection from prolonging the broadcaster's life.
  connection->onClose([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->remove(id);
  });
}

void NotificationBroadcaster::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  clients_.erase(id);
}

std::size_t NotificationBroadcaster::clientCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::optional<std::size_t> NotificationBroadcaster::send(const std::string& type, const nlohmann::json& payload,
                                                         const std::function<Completion()>& perFrame) {
  std::string text;
  try {
    nlohmann::json event = {{"type", type}, {"payload", JSONSafe::value(payload)}};
    text = event.dump();  // throws on text that is not UTF-8
  } catch (const std::exception&) {
    Log().error("NotificationBroadcaster: failed to serialize event '" + type + "'");
    return std::nullopt;
  }

  // Working on a copy lets remove() take the lock during the loop. A client registered after this
  // point misses the event.
  std::vector<std::pair<std::uint64_t, Entry>> copy;
  {
    std::lock_guard lock(mutex_);
    copy.assign(clients_.begin(), clients_.end());
  }
  std::size_t frames = 0;
  for (const auto& [id, entry] : copy) {
    auto connection = entry.connection.lock();
    if (!connection || !connection->isOpen()) {
      remove(id);
      continue;
    }
    ++frames;
    // Asked for before the write starts: the write may complete on another thread before sendText
    // returns, and the count must already include it.
    Completion written = perFrame ? perFrame() : Completion{};
    connection->sendText(text, [weak = weak_from_this(), id = id, written](boost::system::error_code error) {
      if (error) {
        Log().warning("NotificationBroadcaster: send failed (" + error.message() + "); dropping client");
        if (auto self = weak.lock()) self->remove(id);
      }
      // Runs after a failed write too; otherwise emitAndWait would sit out its whole time-out for
      // a dead client.
      if (written) written();
    });
  }
  return frames;
}

void NotificationBroadcaster::emit(const std::string& type, const AnyValue& payload) {
  send(type, JSONSafe::value(payload), {});
}

asio::awaitable<void> NotificationBroadcaster::emitAndWait(std::string type, nlohmann::json payload, int timeoutMs) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(std::max(timeoutMs, 0)));

  // Everything the sending step uses lives here, not in this coroutine's
  // frame: the time-out or the last write may resume the caller on another
  // thread (and free the frame) while the frames are still being handed out.
  struct Progress {
    std::string type;
    nlohmann::json payload;
    // One for each frame in flight, plus one held while the frames are
    // handed out, so that the count cannot reach zero before they all are.
    std::atomic<std::size_t> outstanding{1};
    std::mutex mutex;  // guards done
    std::function<void(bool)> done;
  };
  auto progress = std::make_shared<Progress>();
  progress->type = std::move(type);
  progress->payload = std::move(payload);
  // The timer and the last write may both get here. Whoever takes `done` under the lock resumes
  // the caller, and the other finds it empty, so the caller is resumed once. It is called outside
  // the lock because it may run the caller's code.
  auto finish = [progress, timer, executor](bool allWritten) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(progress->mutex);
      done = std::move(progress->done);
      progress->done = nullptr;
    }
    if (!done) return;
    // The timer belongs to the caller's executor; cancel it there.
    asio::post(executor, [timer] { timer->cancel(); });
    done(allWritten);
  };
  // With two clients the count goes 1, 2, 3; two completed writes and the release() at the end of
  // `start` bring it back to 0, and whichever comes last calls finish.
  auto release = [progress, finish] {
    if (progress->outstanding.fetch_sub(1) == 1) finish(true);
  };

  auto start = [self = shared_from_this(), progress, timer, finish, release](std::function<void(bool)> done) {
    {
      std::lock_guard lock(progress->mutex);
      // Must be stored before the timer and the writes start: a finish() that found it empty would
      // do nothing, and the caller might never resume.
      progress->done = std::move(done);
    }
    timer->async_wait([finish](boost::system::error_code error) {
      // A cancelled timer arrives here with an error and is ignored; only a real expiry ends the
      // wait.
      if (!error) finish(false);
    });
    auto frames = self->send(progress->type, progress->payload, [progress, release]() -> Completion {
      progress->outstanding.fetch_add(1);
      return release;
    });
    // The event could not be serialized, so there is nothing to wait for; the release() below then
    // finds `done` already taken. With no clients, release() alone ends the wait.
    if (!frames) finish(true);
    release();
  };
  co_await awaitCompletion<bool>(std::move(start));
}

void NotificationBroadcaster::closeAll() {
  std::vector<std::shared_ptr<WebSocketConnection>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : clients_) {
      if (auto connection = entry.connection.lock(); connection && connection->isOpen()) open.push_back(connection);
    }
  }
  // Closed after the lock is released, since a close callback calls remove(), which needs it.
  for (const auto& connection : open) connection->close(1001);
}

}  // namespace veltrix
