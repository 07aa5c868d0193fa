// Any web page can send challenges without a pre-flight. One page flooding
// them from its origin must not shut genuine clients out of the handshake:
// the flood waits for its own turns and gets its own 503s, while a challenge
// from another origin or from none gets a key. A flood whose callers ask
// from ever new origins and leave at once must neither keep genuine clients
// waiting nor leave work behind once it ends.
//
// The default run floods with 16 loops only while one genuine challenge from
// another origin and one from none are answered. With VELTRIX_FULL_FLOODS=1
// the key stock has the application's sizes and the flood runs for
// VELTRIX_FLOOD_SECONDS (default 40) while genuine challenges, from another
// origin and from none in turn, follow each other every half second; their
// times and the flood's answers are printed (bench/local_floods.sh runs it
// that way).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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
  json genuine(const std::string& origin, const char* timeout = "20") {
    std::vector<std::string> args = {"--out", path("genuine.json"), "--timeout", timeout};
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

// This process's CPU time so far (the server runs in it), and its resident
// memory now, in MB.
double processCpuSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The key stock has the application's sizes and bounds.
class LeavingFloodTest : public ChallengeFloodTest {
 protected:
  void adjustKeys(ChallengeKeys::Options& keys) override {
    const ChallengeKeys::Options application;
    keys.stockSize = application.stockSize;
    keys.maxGenerations = application.maxGenerations;
    keys.maxWaitingPerGroup = application.maxWaitingPerGroup;
    keys.maxGroups = application.maxGroups;
    keys.maxWaiting = application.maxWaiting;
  }

  // Nobody waits for a key and none is being made for anyone.
  bool keysIdle() const { return challengeKeys_->waitingCount() == 0 && challengeKeys_->generatorCount() == 0; }
  // And the stock is full again, its refill (at the lowest priority, so slow
  // on a busy machine) over.
  bool stockFull() const {
    return !challengeKeys_->refilling() && challengeKeys_->readyCount() == ChallengeKeys::Options().stockSize;
  }
};

// 40 callers at a time ask from an origin never used before and leave 50 ms
// later without reading: the subdomains one web site can make, or a new site
// each time as a local process can claim. Real key generation. Genuine
// challenges are answered within a second while the flood of subdomains
// runs and right after it, and within 5 s of its end no caller is left
// waiting and no key is being made for anyone: the work stops with the
// callers; the stock's refill then ends once it is full. The time asserted
// is the request's on an open connection (what the key queue decides), the
// TLS handshake's is printed beside it. Against new sites each time, whose
// first callers may take what the stock holds, a genuine challenge gets the
// next key made, which on a machine busy with other work can take longer
// than a second: that bound is looser.
TEST_F(LeavingFloodTest, CallersThatLeaveLeaveNothingBehind) {
  static constexpr struct {
    const char* name;
    const char* variant;
    bool otherOrigin;  // whether a genuine caller from another site is sure of its own turns
    double bound;      // seconds
  } kFloods[] = {{"subdomains of one site", "subdomains", true, 1.0}, {"a new site each time", "sites", false, 3.0}};
  const auto length = fullFloods() ? floodLength() : std::chrono::seconds(4);
  for (const auto& f : kFloods) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(waitFor([&] { return keysIdle(); }, 30s));
    const std::string stop = path(std::string("stop-") + f.variant);
    ChildProcess flood(clientArgs("leaving", {"--count", "40", "--until", stop, "--variant", f.variant}));
    const auto running = flood.readLine(60s);
    ASSERT_TRUE(running) << flood.errors();
    ASSERT_EQ(json::parse(*running), (json{{"running", true}}));

    std::vector<const Genuine*> callers = {&kGenuine[1]};
    if (f.otherOrigin) callers.push_back(&kGenuine[0]);
    const auto check = [&](const Genuine& g, const char* when) {
      const auto answer = genuine(g.origin, "5");
      EXPECT_EQ(answer["status"], 200) << g.name << " " << when << ": " << answer.dump();
      EXPECT_LT(answer.value("requestSeconds", 99.0), f.bound) << g.name << " " << when << ": " << answer.dump();
      std::printf("leaving flood (%s): genuine challenge from %s %s: %.3f s, %.3f s with the handshake\n", f.name,
                  g.name, when, answer.value("requestSeconds", 99.0), answer.value("seconds", 99.0));
    };
    const double rssBefore = residentMegabytes();
    const auto end = std::chrono::steady_clock::now() + length;
    for (std::size_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
      check(*callers[round % callers.size()], "during the flood");
      std::this_thread::sleep_for(500ms);
    }

    std::ofstream(stop).put('\n');
    std::vector<std::string> lines;
    ASSERT_EQ(flood.finish(lines), 0) << flood.errors();
    const auto ended = std::chrono::steady_clock::now();
    const double cpuAtEnd = processCpuSeconds();
    const double rssAtEnd = residentMegabytes();
    ASSERT_FALSE(lines.empty());
    const auto counts = json::parse(lines.back());
    std::printf("leaving flood (%s): %d challenges sent, %d connections failed; %zu waiting, %zu making keys for "
                "them at its end\n",
                f.name, counts.value("sent", 0), counts.value("failed", 0), challengeKeys_->waitingCount(),
                challengeKeys_->generatorCount());
    EXPECT_GT(counts.value("sent", 0), 100) << counts.dump();

    for (const Genuine* g : callers) check(*g, "after the flood");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(5s - (std::chrono::steady_clock::now() - ended));
    EXPECT_TRUE(waitFor([&] { return keysIdle(); }, std::max(left, std::chrono::milliseconds(0))))
        << challengeKeys_->waitingCount() << " waiting in " << challengeKeys_->waitingGroupCount()
        << " groups, " << challengeKeys_->generatorCount() << " making keys";
    // And it stays so: nothing left queued comes back to life, and the
    // refill stops once the stock is full.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(keysIdle()) << challengeKeys_->waitingCount() << " waiting, " << challengeKeys_->generatorCount()
                            << " making keys";
    EXPECT_TRUE(waitFor([&] { return stockFull(); }, 60s)) << challengeKeys_->readyCount() << " ready";
    EXPECT_TRUE(keysIdle());
    if (fullFloods()) {
      std::this_thread::sleep_until(ended + 5s);
      const double cpuLater = processCpuSeconds();
      std::this_thread::sleep_for(5s);
      std::printf("leaving flood (%s): CPU %.2f s in the 5 s after its end (genuine challenges included), %.2f s "
                  "in the 5 s after those; resident memory %.0f MB before, %.0f MB at its end, %.0f MB 10 s later\n",
                  f.name, cpuLater - cpuAtEnd, processCpuSeconds() - cpuLater, rssBefore, rssAtEnd,
                  residentMegabytes());
    }
  }
}

}  // namespace
}  // namespace veltrix::test
