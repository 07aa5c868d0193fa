// A request flood must not rotate the log's history away: above the rate,
// a second's lines become one summary line, and none is lost or doubled.
#include "server/request_log_throttle.h"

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

}  // namespace
}  // namespace veltrix
