// One hostile local process holding the server's connections must not lock a
// genuine client out, nor get it closed in a flood connection's stead: at a
// cap the server closes the connection stalled longest to make room for the
// newcomer, never one in the first moments of its hello or head.
//
// The default run holds each flood at a size that reaches the caps (the
// half-open one at 600 loops instead of 2,000) only while one genuine client
// signs in. With VELTRIX_FULL_FLOODS=1 the genuine client first signs in
// again and again for 10 s without a flood (the anchor), then for
// VELTRIX_FLOOD_SECONDS (default 40) under the full-size flood, and both
// sets of times are printed (bench/local_floods.sh runs it that way).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read_until.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "local_flood.h"
#include "session_server.h"

namespace veltrix::test {
namespace {

using Kind = LocalFlood::Kind;
using std::chrono::steady_clock;

class LocalFloodTest : public SessionServerTest {
 protected:
  static void SetUpTestSuite() {
    SessionServerTest::SetUpTestSuite();
    // Flood and server share this process: a few thousand descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 16384));
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // One genuine sign-in: health, then a challenge and a register on one
  // connection. Answers whether both succeeded.
  //
  // Each client run gets one try, as a client of the server's would: a
  // connection closed before any answer is a failure, not a reason to try
  // again. A genuine client is never the one closed to make room, not even
  // one that the scheduler holds back between its connect and its TLS hello
  // while the flood turns its connections over around it.
  bool genuineClient() {
    const auto run = [this](const std::string& command, const std::vector<std::string>& args) {
      std::string errors;
      auto lines = clientRun(command, args, errors);
      if (!errors.empty()) ADD_FAILURE() << command << ", one try: " << errors;
      return lines;
    };
    const auto health = run("health", {"--email", kUser, "--timeout", "20"});
    const auto registered = run("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email",
                                             kUser, "--timeout", "20"});
    // A client that failed prints nothing: its status reads as 0.
    const int registerStatus = registered[0].value("register", nlohmann::json::object()).value("status", 0);
    EXPECT_EQ(health[0].value("status", 0), 200) << health[0].dump();
    EXPECT_EQ(registerStatus, 200) << registered[0].dump();
    bool called = true;
    if (!sessionFile_.empty()) {
      // A registered client's request.
      const auto call = run("call", {"--path", "/api/secret", "--session", sessionFile_, "--timeout", "20"});
      EXPECT_EQ(call[0].value("status", 0), 200) << call[0].dump();
      called = call[0].value("status", 0) == 200;
    }
    return health[0].value("status", 0) == 200 && registerStatus == 200 && called;
  }

  // Health requests one after another, one try each: how many were answered
  // 200. Each is a new connection that comes in while the flood holds the
  // cap.
  int healthChecks(int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      std::string errors;
      const auto health = clientRun("health", {"--email", kUser, "--timeout", "20"}, errors);
      EXPECT_EQ(errors, "") << "health request " << i + 1 << " of " << count << ", one try";
      if (health[0].value("status", 0) == 200) ++answered;
    }
    return answered;
  }

  // A health request whose client waits `pause` between its connect and its
  // TLS hello, as any client may on a loaded machine: until its hello comes,
  // it looks just like a flood connection that never sends one. One try:
  // answers the status, or 0 and why in `error`.
  int heldBackHealth(std::chrono::milliseconds pause, std::string& error) {
    namespace asio = boost::asio;
    asio::io_context context;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(idp_->caFile());
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(context, tls);
    boost::system::error_code ec;
    stream.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server_->port())},
                                ec);
    if (ec) {
      error = "connect: " + ec.message();
      return 0;
    }
    timeval limit{20, 0};  // never hang the test
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::this_thread::sleep_for(pause);  // the client's own pace, not a wait for the server
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      error = "TLS handshake: " + ec.message();
      return 0;
    }
    static const std::string kRequest =
        "GET /api/auth/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(kRequest), ec);
    std::string answer;
    if (!ec) asio::read_until(stream, asio::dynamic_buffer(answer), "\r\n", ec);
    if (ec) {
      error = "request: " + ec.message();
      return 0;
    }
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
  }

  // Held-back health requests, one try each, over the pauses in turn: how
  // many were answered 200.
  int heldBackHealthChecks(int count) {
    static constexpr int kPausesMs[] = {5, 30, 100, 250, 500};
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      const auto pause = std::chrono::milliseconds(kPausesMs[i % std::size(kPausesMs)]);
      std::string error;
      const int status = heldBackHealth(pause, error);
      EXPECT_EQ(status, 200) << "held back " << pause.count() << " ms before its hello, one try: " << error;
      if (status == 200) ++answered;
    }
    return answered;
  }

  // Sign-ins one after another for `length`: their times, sorted, and how many failed.
  std::pair<std::vector<double>, int> signIns(std::chrono::seconds length) {
    const auto end = steady_clock::now() + length;
    std::vector<double> rounds;
    int failed = 0;
    while (steady_clock::now() < end) {
      const auto began = steady_clock::now();
      if (!genuineClient()) ++failed;
      rounds.push_back(std::chrono::duration<double>(steady_clock::now() - began).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::sort(rounds.begin(), rounds.end());
    return {rounds, failed};
  }

  void underFlood(const std::string& name, const std::vector<std::pair<Kind, int>>& loops) {
    fastKeys_ = true;
    server_->setEmail(kUser);
    // The anchor: the same sign-ins (two client runs, a session key made
    // each time) without the flood.
    std::pair<std::vector<double>, int> calm;
    if (fullFloods()) calm = signIns(std::chrono::seconds(10));
    LocalFlood flood(server_->port());
    for (const auto& [kind, count] : loops) flood.add(kind, count);
    flood.start();
    const auto floodBegan = steady_clock::now();
    // Every loop has had a connection, and most hold one (the server keeps
    // closing some of them to make room, which the genuine client below
    // relies on too).
    const int holding = settleHolding_ > 0 ? settleHolding_ : flood.loops() / 2;
    const auto settled = steady_clock::now() + std::chrono::seconds(60);
    while ((flood.connections() < flood.loops() || flood.holding() < holding) && steady_clock::now() < settled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(flood.holding(), holding) << name << ": the flood never got going";

    if (!fullFloods()) {
      EXPECT_TRUE(genuineClient()) << name;
      EXPECT_EQ(healthChecks(kHealthChecks), kHealthChecks) << name;
      EXPECT_EQ(heldBackHealthChecks(kHeldBackChecks), kHeldBackChecks) << name;
    } else {
      const auto [rounds, failed] = signIns(floodLength());
      const auto& [calmRounds, calmFailed] = calm;
      std::printf("%s: %zu sign-ins (health, challenge, register), %d failed; median %.3f s, slowest %.3f s; "
                  "without the flood: median %.3f s, slowest %.3f s (%d failed); %ld flood connections\n",
                  name.c_str(), rounds.size(), failed, rounds[rounds.size() / 2], rounds.back(),
                  calmRounds[calmRounds.size() / 2], calmRounds.back(), calmFailed, flood.connections());
    }
    flood.stop();
    // A warning for a spell at the cap, not one each time the flood touches
    // it. A flood falls below the cap and returns to it when the pressured
    // deadlines (2 s) close its idle connections together: a spell lasts a
    // few seconds, and writes at most two lines.
    const auto floodSeconds = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - floodBegan);
    const std::size_t spells = static_cast<std::size_t>(floodSeconds.count()) / 2 + 2;
    EXPECT_LE(log_.count(" connections open ("), 2 * spells) << log_.joined();
  }

  // How many of the flood's loops must hold a connection before the genuine
  // client goes (none: half of them).
  int settleHolding_ = 0;
  // A registered session that the genuine client also calls with, when set.
  std::string sessionFile_;
  // One-try health requests after the sign-in, under each flood.
  static constexpr int kHealthChecks = 25;
  // And health requests whose client pauses before its TLS hello.
  static constexpr int kHeldBackChecks = 15;
};

TEST_F(LocalFloodTest, PiecesOfTlsHellosDoNotLockAGenuineClientOut) {
  underFlood("520 loops of a connection and 11 bytes of a TLS hello", {{Kind::helloPiece, 520}});
}

TEST_F(LocalFloodTest, IdleTlsConnectionsDoNotLockAGenuineClientOut) {
  underFlood("1,024 idle TLS connections", {{Kind::idleTls, 1024}});
}

TEST_F(LocalFloodTest, HalfOpenHandshakesAndSlowHeadsDoNotLockAGenuineClientOut) {
  underFlood("half-open handshakes and slow heads",
             {{Kind::nothing, fullFloods() ? 2000 : 600}, {Kind::slowHead, 600}});
}

// A web page can send a refused register without a pre-flight, and any local
// process a refused upgrade: above the log's rate their own lines (besides the
// request lines) are summarised like the request lines, and every refusal is
// still accounted for, in its own line or in a summary.
TEST_F(LocalFloodTest, RefusalLinesOfAFloodAreSummarised) {
  static const struct {
    const char* variant;
    const char* line;  // as written, level included
    const char* key;   // as counted in a summary
  } kCases[] = {
      {"register", "Error: Invalid or expired nonce", "Invalid or expired nonce"},
      {"upgrade", "Warning: EPNotifications: rejecting WS upgrade \u2014 invalid or missing token",
       "EPNotifications: rejecting WS upgrade \u2014 invalid or missing token"},
  };
  constexpr int kRefusals = 600;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variant);
    const auto result = client("refused", {"--variant", c.variant, "--count", std::to_string(kRefusals)});
    ASSERT_EQ(result[0]["statuses"], (nlohmann::json{{"401", kRefusals}})) << result[0].dump();
    const auto accounted = [&] {
      int written = 0;
      int summarised = 0;
      const std::string counted = std::string(c.key) + " x";
      for (const auto& line : log_.lines()) {
        if (line == c.line) ++written;
        if (line.find("HTTP flood: ") == std::string::npos) continue;
        if (const auto at = line.find(counted); at != std::string::npos) {
          summarised += std::stoi(line.substr(at + counted.size()));
        }
      }
      return std::make_pair(written, summarised);
    };
    EXPECT_TRUE(waitFor([&] { return accounted().first + accounted().second == kRefusals; }))
        << accounted().first << " written, " << accounted().second << " summarised";
    EXPECT_GT(accounted().second, 0) << "a flood is summarised, not written line by line";
  }
}

// ---- Whole heads whose body never comes (busy hogs) ----------------------
// A whole head declaring a body that never comes held a connection as busy
// for the body's 60 s: 1,024 of them, to the register route and to a path
// no route serves, locked every other client out. Now the one stalled
// longest is closed to make room, and the strangers among them (every one
// here) share only half the cap: a genuine sign-in, a registered client's
// request and every one-try health request still succeed while 1,100 of them
// hold the cap and refill it, and no genuine newcomer in its TLS hello or
// its head is closed in their stead.
TEST_F(LocalFloodTest, WholeHeadsWithoutTheirBodiesLeaveRoomForAGenuineClient) {
  server_->setEmail(kUser);
  fastKeys_ = true;
  sessionFile_ = path("session.json");
  ASSERT_EQ(registerSession(sessionFile_).value("status", 0), 200);
  // They hold at most the strangers' share, and keep closing each other.
  settleHolding_ = 256;
  underFlood("1,100 whole heads without their bodies", {{Kind::bodylessRegister, 550}, {Kind::bodylessMissing, 550}});
}
// ---- end of busy hogs -------------------------------------------------------

}  // namespace
}  // namespace veltrix::test
