// The broadcaster against fake connections whose writes complete when the
// test says so.
#include "session/notification_broadcaster.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include "http/http_request.h"
#include "support/server_test_support.h"

namespace veltrix {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

// Records what the broadcaster sends and lets the test choose how a write ends. With succeed or
// fail the completion runs inside sendText(), under the connection's mutex, so it must not send on
// the same connection again. With hold it is kept until releaseHeld().
class FakeConnection : public WebSocketConnection {
 public:
  enum class Writes { succeed, fail, hold };
  explicit FakeConnection(Writes writes = Writes::succeed) : writes_(writes) {}

  void sendText(std::string text, Completion done) override {
    std::lock_guard lock(mutex_);
    sent.push_back(std::move(text));
    if (writes_ == Writes::hold) {
      held.push_back(std::move(done));
    } else if (done) {
      done(writes_ == Writes::fail ? boost::asio::error::broken_pipe : boost::system::error_code());
    }
  }
  // Notes the code and marks the connection as closed, but does not run the close handlers; only
  // end() does that.
  void close(std::uint16_t code, Completion done) override {
    closedWith = code;
    open = false;
    if (done) done({});
  }
  bool isOpen() const override { return open; }
  void onText(std::function<void(std::string)>) override {}
  void onClose(std::function<void()> handler) override { closeHandlers.push_back(std::move(handler)); }
  const HttpRequest& request() const override { return request_; }
  boost::asio::any_io_executor executor() const override { return context_.get_executor(); }

  // Plays the connection ending by itself, which is how the broadcaster hears of it outside a
  // send.
  void end() {
    open = false;
    for (auto& handler : closeHandlers) handler();
  }
  void releaseHeld() {
    for (auto& done : held) done({});
    held.clear();
  }

  std::vector<std::string> sent;
  std::vector<Completion> held;
  std::vector<std::function<void()>> closeHandlers;
  std::optional<std::uint16_t> closedWith;
  std::atomic<bool> open{true};

 private:
  Writes writes_;
  std::mutex mutex_;
  HttpRequest request_;
  // Mutable because executor() is const while get_executor() is not. It only lends its executor.
  mutable boost::asio::io_context context_;
};

// A connection whose sendText() does not return until the test lets it, so
// that a waiter can finish while the frames are still being handed out.
class PausingConnection : public FakeConnection {
 public:
  // The base class has recorded the frame and run the completion before the pause begins, so the
  // write counts as finished while the caller is still stuck in this call. The limit of 10 s keeps
  // a failing test from hanging.
  void sendText(std::string text, Completion done) override {
    FakeConnection::sendText(std::move(text), std::move(done));
    std::unique_lock lock(pauseMutex_);
    entered_ = true;
    pauseChanged_.notify_all();
    pauseChanged_.wait_for(lock, 10s, [this] { return released_; });
  }
  bool waitEntered() {
    std::unique_lock lock(pauseMutex_);
    return pauseChanged_.wait_for(lock, 10s, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(pauseMutex_);
    released_ = true;
    pauseChanged_.notify_all();
  }

 private:
  std::mutex pauseMutex_;
  std::condition_variable pauseChanged_;
  bool entered_ = false;
  bool released_ = false;
};

class NotificationBroadcasterTest : public testing::Test {
 protected:
  // The caller has to keep the returned pointer, since the broadcaster does not keep a connection
  // alive; the test of clients that leave relies on that.
  std::shared_ptr<FakeConnection> connect(FakeConnection::Writes writes = FakeConnection::Writes::succeed) {
    auto connection = std::make_shared<FakeConnection>(writes);
    broadcaster->registerClient(connection);
    return connection;
  }

  std::shared_ptr<NotificationBroadcaster> broadcaster = std::make_shared<NotificationBroadcaster>();
  test::LogCapture log;
};

TEST_F(NotificationBroadcasterTest, EventFrames) {
  auto a = connect();
  auto b = connect();
  broadcaster->emit("openWithPickerClosed");
  // 1500 ms after the epoch become "1970-01-01T00:00:01.500Z". JSON has no NaN, so the ratio is
  // written as null.
  broadcaster->emit("paste:completed", AnyValue::Dictionary{{"at", AnyValue::Date(std::chrono::milliseconds(1500))},
                                                            {"ratio", std::nan("")}});
  for (auto* connection : {a.get(), b.get()}) {
    ASSERT_EQ(connection->sent.size(), 2u);
    // Compared as text, which pins the compact form and the alphabetical order of the members.
    EXPECT_EQ(connection->sent[0], R"({"payload":null,"type":"openWithPickerClosed"})");
    EXPECT_EQ(json::parse(connection->sent[1]),
              (json{{"type", "paste:completed"},
                    {"payload", {{"at", "1970-01-01T00:00:01.500Z"}, {"ratio", nullptr}}}}));
  }
}

TEST_F(NotificationBroadcasterTest, GoneClosedAndFailingClientsLeave) {
  auto open = connect();
  auto closed = connect();
  closed->open = false;
  auto failing = connect(FakeConnection::Writes::fail);
  {
    auto gone = connect();
  }
  // The connection of the inner scope is gone but still counted: clients that vanish without a
  // close handler being run are dropped at the next emit(), not before. That emit() leaves one of
  // the four.
  EXPECT_EQ(broadcaster->clientCount(), 4u);
  broadcaster->emit("x");
  EXPECT_TRUE(closed->sent.empty());
  EXPECT_EQ(failing->sent.size(), 1u);
  EXPECT_EQ(open->sent.size(), 1u);
  EXPECT_EQ(broadcaster->clientCount(), 1u);
  EXPECT_TRUE(log.contains("Warning: NotificationBroadcaster: send failed ("));
  EXPECT_TRUE(log.contains("); dropping client"));

  // Here the close handler removes the client at once, without another event.
  open->end();
  EXPECT_EQ(broadcaster->clientCount(), 0u);
}

TEST_F(NotificationBroadcasterTest, SameConnectionTwiceIsOneClient) {
  auto connection = connect();
  broadcaster->registerClient(connection);
  EXPECT_EQ(broadcaster->clientCount(), 1u);
  broadcaster->emit("x");
  EXPECT_EQ(connection->sent.size(), 1u);
}

TEST_F(NotificationBroadcasterTest, EventThatCannotBeWritten) {
  // The byte 0xFF cannot occur in UTF-8, so the event has no JSON form and must be given up before
  // any frame goes out.
  auto connection = connect(FakeConnection::Writes::hold);
  test::runCoroutine(broadcaster->emitAndWait("bad\xff", nullptr, 60'000));  // would wait a minute if it sent
  EXPECT_TRUE(connection->sent.empty());
  EXPECT_TRUE(log.contains("Error: NotificationBroadcaster: failed to serialize event 'bad"));
}

TEST_F(NotificationBroadcasterTest, EmitAndWaitEndsWithTheWritesOrTheTimeOut) {
  // No clients: at once.
  test::runCoroutine(broadcaster->emitAndWait("server:shutdown", nullptr, 60'000));

  // Writes that complete: as soon as they have.
  auto a = connect();
  auto b = connect();
  auto started = std::chrono::steady_clock::now();
  test::runCoroutine(broadcaster->emitAndWait("server:shutdown", nullptr, 60'000));
  // Well below the time-out of 60 s, so the wait can only have ended through the completed writes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(a->sent.size(), 1u);

  // A write that never completes: the time-out ends the wait.
  auto stuck = connect(FakeConnection::Writes::hold);
  started = std::chrono::steady_clock::now();
  test::runCoroutine(broadcaster->emitAndWait("server:shutdown", nullptr, 200));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  ASSERT_EQ(stuck->held.size(), 1u);
  // The waiter has finished by now, so the completion must not depend on anything that lived only
  // as long as the wait.
  stuck->releaseHeld();  // a late completion is harmless
}

TEST_F(NotificationBroadcasterTest, WaiterThatEndsFirstLeavesTheSendingIntact) {
  // The zero time-out resumes the waiter on the second thread while the
  // first is still inside the first client's write; the rest of the sending
  // must not touch the finished waiter.
  auto pausing = std::make_shared<PausingConnection>();
  broadcaster->registerClient(pausing);
  auto later = connect();

  boost::asio::io_context context;
  // Keeps both threads in run() until the reset below, although there is no work for them yet.
  auto work = boost::asio::make_work_guard(context);
  std::thread first([&] { context.run(); });
  // The second thread is essential: the first one to enter the paused write is blocked there, and
  // the time-out needs another to resume the waiter.
  std::thread second([&] { context.run(); });
  auto waited = boost::asio::co_spawn(context, broadcaster->emitAndWait("server:shutdown", json::object({{"n", 1}}), 0),
                                      boost::asio::use_future);
  ASSERT_TRUE(pausing->waitEntered());
  // The waiter must be done before release(), or the test would not show a sending that outlives
  // it.
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  pausing->release();
  work.reset();
  first.join();
  second.join();

  // The second client still gets its frame, with the payload intact, although the coroutine that
  // was given the payload has ended.
  ASSERT_EQ(later->sent.size(), 1u);
  EXPECT_EQ(json::parse(later->sent[0]), (json{{"type", "server:shutdown"}, {"payload", {{"n", 1}}}}));
}

TEST_F(NotificationBroadcasterTest, CloseAllSaysGoingAway) {
  auto open = connect();
  auto closed = connect();
  closed->open = false;
  broadcaster->closeAll();
  // 1001 is the WebSocket status code for an endpoint that is going away. The connection that was
  // already closed gets no second close.
  EXPECT_EQ(open->closedWith, 1001);
  EXPECT_FALSE(closed->closedWith.has_value());
}

}  // namespace
}  // namespace veltrix
