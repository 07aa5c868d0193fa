// The event channel: WebSocket clients admitted by session token, events
// broadcast to them, and the last event of a stopping server.
#include "session_server.h"

namespace veltrix::test {
namespace {
using json = nlohmann::json;

// Each test starts with one registered session, whose file is handed to listener processes; what
// those processes print, one JSON value per line, is what the tests compare.
class EventChannelTest : public SessionServerTest {
 protected:
  // The base set-up has to run first because server_ is used right after it. The e-mail and
  // fastKeys_ are set before the registration.
  void SetUp() override {
    SessionServerTest::SetUp();
    server_->setEmail(kUser);
    fastKeys_ = true;
    ASSERT_EQ(registerSession(path("session.json"))["status"], 200);
  }

  // An argument equal to SESSION is replaced by the path used in SetUp; others pass unchanged, and
  // an empty list starts a client without credentials. Destroying the result ends the client with
  // SIGTERM.
  std::unique_ptr<ChildProcess> listen(const std::vector<std::string>& args = {"--session", "SESSION"}) {
    std::vector<std::string> resolved;
    for (const auto& a : args) resolved.push_back(a == "SESSION" ? path("session.json") : a);
    return std::make_unique<ChildProcess>(clientArgs("listen", resolved));
  }

  // Gives a null value when no line comes within readLine's 30 s or the output closes, so the
  // caller's comparison fails instead of the parser throwing.
  static json next(ChildProcess& process) {
    auto line = process.readLine();
    if (!line) return json();
    return json::parse(*line);
  }
};

TEST_F(EventChannelTest, UpgradeNeedsAValidToken) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } refused[] = {
      {"no token", {}},
      {"empty token", {"--token", ""}},
      {"unknown session", {"--token", "0123456789abcdef0123456789abcdef.VlhTRVNTSU9OIA==.AAAA"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto process = listen(c.args);
    EXPECT_EQ(next(*process), (json{{"upgrade", 401}}));
  }
  // One warning per refused case, hence 3, and none of them was ever counted as a client.
  EXPECT_EQ(log_.count("Warning: EPNotifications: rejecting WS upgrade \u2014 invalid or missing token"), 3u);
  EXPECT_EQ(broadcaster_->clientCount(), 0u);
}

TEST_F(EventChannelTest, EventsReachEveryClientAndStopSaysGoodbye) {
  auto first = listen();
  ASSERT_EQ(next(*first), (json{{"upgrade", 101}}));
  // The client can report its 101 before the server has counted it, so wait; the totals logged
  // below depend on this order.
  ASSERT_TRUE(waitFor([&] { return broadcaster_->clientCount() == 1; }));
  // A client that talks gets no answer but a pong and stays connected.
  auto second = listen({"--session", "SESSION", "--send", "hello server"});
  ASSERT_EQ(next(*second), (json{{"upgrade", 101}}));
  EXPECT_EQ(next(*second), (json{{"pong", "are you there"}}));
  ASSERT_TRUE(waitFor([&] { return broadcaster_->clientCount() == 2; }));
  EXPECT_TRUE(log_.contains("Info: EPNotifications: client connected (1 total)"));
  EXPECT_TRUE(log_.contains("Info: EPNotifications: client connected (2 total)"));

  // JSON has no NaN: the serializer writes null, which is why the expected ratio below is nullptr.
  broadcaster_->emit("clipboard:changed", json{{"origin", "external"}, {"ratio", std::nan("")}});
  for (auto* process : {first.get(), second.get()}) {
    auto frame = next(*process);
    ASSERT_TRUE(frame.contains("text")) << frame.dump();
    EXPECT_EQ(json::parse(frame["text"].get<std::string>()),
              (json{{"type", "clipboard:changed"}, {"payload", {{"origin", "external"}, {"ratio", nullptr}}}}));
  }

  runOn(loop_.executor(), server_->stop());
  EXPECT_TRUE(log_.contains("Info: Stopping local server (notifying 2 connected client(s))"));
  for (auto* process : {first.get(), second.get()}) {
    auto frame = next(*process);
    ASSERT_TRUE(frame.contains("text")) << frame.dump();
    EXPECT_EQ(json::parse(frame["text"].get<std::string>()), (json{{"type", "server:shutdown"}, {"payload", nullptr}}));
    // The shutdown event must arrive before the close frame; 1001 is the WebSocket code for an
    // endpoint going away.
    EXPECT_EQ(next(*process), (json{{"close", 1001}}));
  }
  EXPECT_TRUE(waitFor([&] { return broadcaster_->clientCount() == 0; }));
}

TEST_F(EventChannelTest, ClientThatLeavesLeavesTheTable) {
  {
    auto process = listen();
    ASSERT_EQ(next(*process), (json{{"upgrade", 101}}));
    // Without this wait the count could still be 0 from before the client was added, and the final
    // check would pass without testing anything.
    ASSERT_TRUE(waitFor([&] { return broadcaster_->clientCount() == 1; }));
  }  // killed
  EXPECT_TRUE(waitFor([&] { return broadcaster_->clientCount() == 0; }));
}

}  // namespace
}  // namespace veltrix::test
