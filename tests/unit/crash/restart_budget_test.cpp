/*
 * Tests the limit on automatic restarts, which works on the text of a file holding one time per
 * line. RestartBudget::parse turns the text into numbers, and consult counts those less than 900
 * seconds old and, if a restart is allowed, answers the new text with the current time added. Both
 * get everything as arguments, so no file or clock is involved.
 */
#include "crash/restart_budget.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

// The half second shows the cut to 1700000000 in the written text and puts the limit between whole
// numbers: 1699999101 is 899.5 s old and counts, 1699999100.5 is exactly 900 s old and does not.
constexpr double kNow = 1'700'000'000.5;

TEST(RestartBudgetTest, AtMostThreeRestartsIn15Minutes) {
  static constexpr struct {
    const char* name;
    const char* file;
    bool allowed;
    const char* written;  // when allowed
  } kCases[] = {
      {"empty file", "", true, "1700000000"},
      {"one recent", "1699999900", true, "1699999900\n1700000000"},
      {"two recent", "1699999900\n1699999950", true, "1699999900\n1699999950\n1700000000"},
      {"three recent: the fourth is refused", "1699999900\n1699999950\n1699999990", false, ""},
      {"the oldest aged past 900 s frees a slot", "1699999100\n1699999950\n1699999990", true,
       "1699999950\n1699999990\n1700000000"},
      {"exactly 900 s old no longer counts", "1699999100.5\n1699999950\n1699999990", true,
       "1699999950\n1699999990\n1700000000"},
      {"just under 900 s still counts", "1699999101\n1699999950\n1699999990", false, ""},
      {"a time in the future counts as recent", "1800000000\n1699999950\n1699999990", false, ""},
      {"a line that is not a number is dropped and gone after the write", "garbage\n1699999950", true,
       "1699999950\n1700000000"},
      {"fractions are cut toward zero", "1699999950.9", true, "1699999950\n1700000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto decision = RestartBudget::consult(c.file, kNow);
    EXPECT_EQ(decision.allowed, c.allowed);
    if (c.allowed) {
      EXPECT_EQ(decision.fileText, c.written);
    }
  }
  // A refusal still reports how many restarts were counted.
  EXPECT_EQ(RestartBudget::consult("1699999900\n1699999950\n1699999990", kNow).recent, 3u);
}

TEST(RestartBudgetTest, LinesSplitAtEveryNewlineAndReadLikeNumbers) {
  // CR LF is one break, and U+0085, U+2028 and U+2029 break lines too; blank lines yield nothing.
  // The literal is split because a digit straight after \x85 would be read as part of the escape.
  const std::string text =
      "1\n2\r3\r\n4\v5\f6\xC2\x85"
      "7\xE2\x80\xA8"
      "8\xE2\x80\xA9"
      "9\n\n\r\n10";
  EXPECT_EQ(RestartBudget::parse(text), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // The whole line must be a number, without spaces around it. The range is that of a signed
  // 64-bit integer: 2^63 is dropped, -2^63 is kept.
  static constexpr struct {
    const char* line;
    bool kept;
    double value;
  } kCases[] = {
      {"1700000000", true, 1700000000},
      {"+12", true, 12},
      {"-12", true, -12},
      {"1.5e3", true, 1500},
      {"2.25", true, 2.25},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"12abc", false, 0},
      {"++1", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {"1e300", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, -9223372036854775808.0},
      {"", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto values = RestartBudget::parse(c.line);
    ASSERT_EQ(values.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(values[0], c.value);
    }
  }
}

}  // namespace
}  // namespace veltrix
