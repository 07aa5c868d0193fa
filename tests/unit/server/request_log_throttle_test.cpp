// A request flood must not rotate the log's history away: above the rate,
// a second's lines become one summary line, and none is lost or doubled.
#include "http/request_log_throttle.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class RequestLogThrottleTest : public ::testing::Test {
 protected:
  steady_clock::time_point now = steady_clock::time_point() + std::chrono::hours(1);
  RequestLogThrottle throttle{3, [this] { return now; }};
};

TEST_F(RequestLogThrottleTest, WritesLinesUpToTheRateThenSummarisesTheSecond) {
  int written = 0;
  int firstHeldBack = 0;
  for (const char* status : {"200", "200", "200", "200", "404", "200", "threw"}) {
    const auto decision = throttle.admit(status);
    EXPECT_FALSE(decision.summary);
    written += decision.write;
    firstHeldBack += decision.firstHeldBack;
  }
  EXPECT_EQ(written, 3);
  EXPECT_EQ(firstHeldBack, 1) << "one timer per second, not one per line";
  EXPECT_FALSE(throttle.takeSummary()) << "the second is not over yet";

  now += milliseconds(1000);
  const auto next = throttle.admit("200");
  EXPECT_TRUE(next.write);
  ASSERT_TRUE(next.summary);
  EXPECT_EQ(*next.summary,
            "HTTP flood: 4 more requests in one second, summarised here instead of one line each; by status: "
            "200 x2, 404 x1, threw x1");
  EXPECT_FALSE(throttle.takeSummary()) << "a summary is written once";
}

TEST_F(RequestLogThrottleTest, SummaryOfTheLastSecondComesWithoutALaterRequest) {
  for (int i = 0; i < 5; ++i) throttle.admit("401");
  EXPECT_GT(throttle.untilSecondEnds(), steady_clock::duration::zero());
  now += milliseconds(1001);
  const auto summary = throttle.takeSummary();
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("2 more requests"), std::string::npos) << *summary;
  EXPECT_FALSE(throttle.admit("200").summary);
}

TEST_F(RequestLogThrottleTest, NormalRatesAreWrittenLineByLine) {
  for (int second = 0; second < 5; ++second) {
    for (int i = 0; i < 3; ++i) {
      const auto decision = throttle.admit("200");
      EXPECT_TRUE(decision.write);
      EXPECT_FALSE(decision.summary);
    }
    now += milliseconds(1000);
  }
}

TEST_F(RequestLogThrottleTest, OtherLinesShareTheRateAndAreSummarisedByText) {
  int written = 0;
  for (int i = 0; i < 5; ++i) {
    written += throttle.admit("401").write;
    written += throttle.admitOther("Invalid or expired nonce", 30).write;
  }
  EXPECT_EQ(written, 3);
  now += milliseconds(1000);
  auto summary = throttle.takeSummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary,
            "HTTP flood: 3 more requests in one second, summarised here instead of one line each; by status: "
            "401 x3; and 4 other lines: Invalid or expired nonce x4");

  for (int i = 0; i < 4; ++i) throttle.admitOther("EPNotifications: rejecting WS upgrade", 30);
  now += milliseconds(1000);
  summary = throttle.takeSummary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary,
            "HTTP flood: 1 more lines in one second, summarised here instead of one line each; by text: "
            "EPNotifications: rejecting WS upgrade x1");
}

// Texts a client chooses (a failure's message may carry what it sent) name a
// summary only so far: each cut to 80 bytes, so two that differ only beyond
// that count as one, and 16 names at most, the rest counted together.
TEST_F(RequestLogThrottleTest, ClientChosenTextsNameTheSummaryOnlySoFar) {
  for (int i = 0; i < 3; ++i) throttle.admit("200");  // the second's written lines
  const std::string longText(100, 'a');
  throttle.admitOther(longText + "first", 30);
  throttle.admitOther(longText + "second", 30);
  for (int i = 0; i < 20; ++i) throttle.admitOther("text " + std::to_string(i), 30);
  throttle.admitOther("text 3", 30);
  now += milliseconds(1000);
  const auto summary = throttle.takeSummary();
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find(std::string(80, 'a') + " x2"), std::string::npos) << *summary;
  EXPECT_EQ(summary->find(std::string(81, 'a')), std::string::npos) << *summary;
  EXPECT_NE(summary->find("text 3 x2"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("(others) x5"), std::string::npos) << *summary;
  EXPECT_NE(summary->find("23 more lines"), std::string::npos) << *summary;
}

// A client that stays under the rate all day (here 10 lines of 8 KiB paths a
// second, cut to about 330 bytes each) is bounded by the hour's budget: a
// notice when it is spent, one summary when the hour ends, and no more than
// 24 budgets a day, far less than the log keeps (so the last start-up's lines
// survive), with every line still accounted for.
TEST(RequestLogThrottleBudgetTest, ADayOfSteadyFloodStaysWithinTheHourlyBudgets) {
  auto now = steady_clock::time_point() + std::chrono::hours(1);
  RequestLogThrottle throttle(RequestLogThrottle::kDefaultLinesPerSecond, [&] { return now; });
  const std::string line = "HTTP GET /api/flood/" + std::string(256, 'x') + "... (8000 bytes) -> 404 [origin=-, 0ms]";
  std::uint64_t bytes = 0;
  long written = 0;
  long summarised = 0;
  int notices = 0;
  const auto summarisedIn = [](const std::string& summary) {
    return std::stol(summary.substr(std::string("HTTP flood: ").size()));
  };
  constexpr long kLines = 10L * 24 * 3600;
  for (long i = 0; i < kLines; ++i) {
    now += milliseconds(100);
    const auto decision = throttle.admit("404", line.size());
    if (decision.summary) {
      bytes += decision.summary->size();
      summarised += summarisedIn(*decision.summary);
    }
    if (decision.notice) {
      bytes += decision.notice->size();
      ++notices;
    }
    if (decision.write) {
      bytes += line.size();
      ++written;
    }
  }
  now += std::chrono::hours(1);
  if (auto last = throttle.takeSummary()) summarised += summarisedIn(*last);

  EXPECT_EQ(written + summarised, kLines);
  EXPECT_EQ(notices, 24);
  EXPECT_LE(bytes, 24 * (RequestLogThrottle::kDefaultBytesPerHour + 1024));
  EXPECT_LT(bytes, static_cast<std::uint64_t>(Logger::kRotateSize) * Logger::kKeptArchives * 3 / 4);
}

}  // namespace
}  // namespace veltrix
