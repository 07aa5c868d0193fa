// Any web page can send challenges without a pre-flight. One page flooding
// them from its origin must not shut genuine clients out of the handshake:
// the flood waits for its own turns and gets its own 503s, while a challenge
// from another origin or from none gets a key.
//
// The default run floods with 16 loops only while one genuine challenge from
// another origin and one from none are answered. With VELTRIX_FULL_FLOODS=1
// the key stock has the application's sizes and the flood runs for
// VELTRIX_FLOOD_SECONDS (default 40) while genuine challenges, from another
// origin and from none in turn, follow each other every half second; their
// times and the flood's answers are printed (bench/local_floods.sh runs it
// that way).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "local_flood.h"
#include "session_server.h"

namespace veltrix::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ChallengeFloodTest : public SessionServerTest {
 protected:
  void adjustKeys(ChallengeKeys::Options& keys) override {
    if (!fullFloods()) return;
    const ChallengeKeys::Options application;
    keys.stockSize = application.stockSize;
    keys.maxGenerations = application.maxGenerations;
    keys.maxWaitingPerGroup = application.maxWaitingPerGroup;
  }

  // One genuine challenge on a connection of its own, from `origin` (none
  // when empty), as the client saw it: status, nonce, key and time.
  json genuine(const std::string& origin) {
    std::vector<std::string> args = {"--out", path("genuine.json"), "--timeout", "20"};
    if (!origin.empty()) args.insert(args.end(), {"--origin", origin});
    return client("challenge", args)[0];
  }
};

struct Genuine {
  const char* name;
  const char* origin;
};
constexpr Genuine kGenuine[] = {{"another origin", "https://addin.example"}, {"no origin", ""}};

TEST_F(ChallengeFloodTest, FloodFromOneOriginLeavesOthersTheirKeys) {
  // Real key generation: the flood keeps every generator busy, as it would
  // in the application.
  const std::string stop = path("stop");
  ChildProcess flood(clientArgs(
      "loops", {"--count", "16", "--origin", "https://evil.example", "--until", stop, "--timeout", "30"}));
  const auto running = flood.readLine(60s);
  ASSERT_TRUE(running) << flood.errors();
  ASSERT_EQ(json::parse(*running), (json{{"running", true}}));

  std::map<std::string, std::vector<double>> times;
  std::map<std::string, int> failed;
  if (!fullFloods()) {
    for (const auto& g : kGenuine) {
      SCOPED_TRACE(g.name);
      const auto answer = genuine(g.origin);
      EXPECT_EQ(answer["status"], 200) << answer.dump();
      EXPECT_EQ(answer["nonceDecodedLength"], 32);
      EXPECT_EQ(answer.value("serverPublicKey", "").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << answer.dump();
    }
  } else {
    const auto end = std::chrono::steady_clock::now() + floodLength();
    for (std::size_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
      const auto& g = kGenuine[round % std::size(kGenuine)];
      const auto answer = genuine(g.origin);
      if (answer.value("status", 0) == 200) {
        times[g.name].push_back(answer.value("seconds", 0.0));
      } else {
        ++failed[g.name];
      }
      std::this_thread::sleep_for(500ms);
    }
  }

  std::ofstream(stop).put('\n');
  std::vector<std::string> lines;
  ASSERT_EQ(flood.finish(lines), 0) << flood.errors();
  ASSERT_FALSE(lines.empty());
  const auto statuses = json::parse(lines.back())["statuses"];
  // The flood was served its share and refused the rest.
  EXPECT_GT(statuses.value("200", 0), 0) << statuses.dump();
  EXPECT_GT(statuses.value("503", 0), 0) << statuses.dump();

  if (fullFloods()) {
    long answers = 0;
    for (const auto& [status, count] : statuses.items()) answers += count.get<long>();
    std::printf("challenge flood, 16 loops from one origin for %lld s: %ld answers, %d of 200, %d of 503 (%s)\n",
                static_cast<long long>(floodLength().count()), answers, statuses.value("200", 0),
                statuses.value("503", 0), statuses.dump().c_str());
    for (const auto& g : kGenuine) {
      auto& rounds = times[g.name];
      std::sort(rounds.begin(), rounds.end());
      std::printf("challenge flood: genuine challenges from %s: %zu answered 200, %d not; median %.3f s, "
                  "slowest %.3f s\n",
                  g.name, rounds.size(), failed[g.name], rounds.empty() ? 0.0 : rounds[rounds.size() / 2],
                  rounds.empty() ? 0.0 : rounds.back());
      EXPECT_EQ(failed[g.name], 0) << g.name;
    }
  }
}

}  // namespace
}  // namespace veltrix::test
