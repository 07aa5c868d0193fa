// WebSocket upgrades reach a registered WebSocket route, over TLS, with an
// independent client (Python).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server_fixture.h"

namespace veltrix::test {
namespace {

ProcessResult webSocketClient(const std::shared_ptr<LocalServer>& server, const std::string& cafile,
                              const std::string& target) {
  return runProcess({VELTRIX_PYTHON3, VELTRIX_TEST_DATA_DIR "/client.py", "ws", std::to_string(server->port()), cafile,
                     target});
}

TEST_F(ServerTest, UpgradeReachesTheRouteAndStopClosesWithGoingAway) {
  auto server = makeServer();
  start(server);
  ProcessResult result;
  std::thread client([&] { result = webSocketClient(server, certificatePath().string(), "/api/ws?token=good&x=7"); });
  // The client has spoken once it has been echoed; then it waits for the close.
  const bool spoke = waitFor([&] { return endPoint->received() == std::vector<std::string>{"ping!"}; });
  const auto began = std::chrono::steady_clock::now();
  stop(server);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1900));
  client.join();
  ASSERT_TRUE(spoke) << result.out << result.err;
  EXPECT_EQ(result.out,
            "status 101\naccept ok\ncors *\ntext hello 7\ntext echo:ping!\nclose 1001\n")
      << result.err;
  EXPECT_TRUE(waitFor([&] { return endPoint->webSocketsClosed.load() == 1; }));
  EXPECT_TRUE(log.contains("Info: HTTP GET /api/ws -> 101 [origin=https://addin.example, ")) << log.joined();
}

TEST_F(ServerTest, RefusedUpgradeRegistersNothing) {
  auto server = makeServer();
  start(server);
  const auto refused = webSocketClient(server, certificatePath().string(), "/api/ws?token=bad");
  EXPECT_EQ(refused.out, "status 401\n") << refused.err;
  EXPECT_TRUE(endPoint->received().empty());
  EXPECT_EQ(endPoint->webSocketsClosed.load(), 0);
}

TEST_F(ServerTest, UpgradeWorksOverPlainHttpToo) {
  auto server = makeServer(std::nullopt, /*tls=*/false);
  start(server);
  std::thread stopper([&] {
    if (waitFor([&] { return !endPoint->received().empty(); })) stop(server);
  });
  const auto result = webSocketClient(server, "-", "/api/ws?token=good&x=plain");
  stopper.join();
  EXPECT_EQ(result.out, "status 101\naccept ok\ncors *\ntext hello plain\ntext echo:ping!\nclose 1001\n")
      << result.err;
}

// A client that sends its first frames in the same write as the upgrade
// request: the HTTP reader takes them from the transport with the head, and
// the session must still read them first. The large frame is longer than one
// read of the head and than one TLS record, so it arrives partly with the
// head and partly after it.
TEST_F(ServerTest, FramesSentWithTheUpgradeRequestReachTheSession) {
  static constexpr const char* kEchoed = "status 101\ntext hello eager\npong are you there\necho same\nclose 1000\n";
  static constexpr struct {
    const char* name;
    bool tls;
    int size;
    const char* answer;
  } kCases[] = {
      {"small frame over TLS", true, 6, kEchoed},
      {"frame larger than a read over TLS", true, 40000, kEchoed},
      {"small frame over plain HTTP", false, 6, kEchoed},
      {"frame larger than a read over plain HTTP", false, 40000, kEchoed},
      // Over the route's message limit: the session closes as "message too
      // big" and nothing is delivered. Whether the ping's answer still goes
      // out first depends on how the reads fall, so the check below leaves it
      // out.
      {"frame over the message limit", true, 70000, "status 101\ntext hello eager\nclose 1009\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = makeServer(std::nullopt, c.tls);
    start(server);
    const auto result =
        runProcess({VELTRIX_PYTHON3, VELTRIX_TEST_DATA_DIR "/client.py", "ws-eager", std::to_string(server->port()),
                    c.tls ? certificatePath().string() : "-", "/api/ws?token=good&x=eager", std::to_string(c.size)});
    std::string out = result.out;
    if (const auto pong = out.find("pong are you there\n"); pong != std::string::npos && c.size > 65536) {
      out.erase(pong, std::string("pong are you there\n").size());
    }
    EXPECT_EQ(out, c.answer) << result.err;
    stop(server);
  }
  EXPECT_EQ(endPoint->received().size(), 4u);
}

}  // namespace
}  // namespace veltrix::test
