/*
 * Checks how loosely typed JSON arguments from a page become typed C++ values, and how console
 * messages become log lines. Readers are called with an argument object and a key, and a missing
 * key or wrong type gives an empty optional, the caller's default or 0, depending on the reader.
 * The tables pin the borderline conversions, so a change in coercion shows up as a named or dumped
 * case.
 */
#include "pagecmd/page_arguments.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pagecmd/web_console.h"

namespace veltrix {
namespace {

using nlohmann::json;
namespace Args = PageArguments;

TEST(PageArgumentsTest, ValuesCountOnlyWithTheirType) {
  const json args = {{"n", 2.5}, {"i", 3}, {"t", "text"}, {"b", true}, {"z", nullptr}, {"o", json::object()}};
  EXPECT_EQ(Args::number(args, "n"), 2.5);
  EXPECT_EQ(Args::number(args, "i"), 3.0);
  EXPECT_EQ(Args::number(args, "t"), std::nullopt);
  EXPECT_EQ(Args::number(args, "b"), std::nullopt);  // a Boolean is no coordinate
  EXPECT_EQ(Args::number(args, "missing"), std::nullopt);
  EXPECT_EQ(Args::text(args, "t"), "text");
  EXPECT_EQ(Args::text(args, "n"), std::nullopt);
  // A null value counts as absent, so the default applies.
  EXPECT_EQ(Args::text(args, "z", "default"), "default");
  EXPECT_EQ(Args::boolean(args, "b"), true);
  EXPECT_EQ(Args::boolean(args, "i"), std::nullopt);
  EXPECT_EQ(Args::boolean(args, "t"), std::nullopt);
  // Arguments that are not an object hold nothing.
  EXPECT_EQ(Args::text(json::array({"t"}), "t"), std::nullopt);
}

TEST(PageArgumentsTest, TitleBarHeightTakesBooleansAsNumbers) {
  // The fallback of 7 differs from every converted value in the table, so a result of 7 proves
  // that the default was used. Text is not parsed: "52" gives 7, while true gives 1.
  static const struct {
    json value;
    double expected;
  } kCases[] = {{52, 52}, {12.5, 12.5}, {true, 1}, {false, 0}, {"52", 7}, {nullptr, 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(Args::numberOrBoolean(json{{"height", c.value}}, "height", 7), c.expected);
  }
  EXPECT_EQ(Args::numberOrBoolean(json::object(), "height", 0), 0);
}

TEST(PageArgumentsTest, PortIsAnIntegerOrZero) {
  // Floats are cut toward zero, so 20101.9 gives 20101 and -3.7 gives -3. The limits differ by
  // one: 2^63 is just past the largest signed value and gives 0, while -2^63 is exactly the
  // smallest and is kept. The largest unsigned value must give 0 rather than wrap to -1.
  static const struct {
    const char* name;
    json value;
    std::int64_t expected;
  } kCases[] = {
      {"integral", 20101, 20101},
      {"integral as float", 20101.0, 20101},
      {"fraction truncated", 20101.9, 20101},
      {"negative fraction toward zero", -3.7, -3},
      {"text", "20101", 0},
      {"Boolean", true, 0},
      {"null", nullptr, 0},
      {"largest signed", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"unsigned beyond signed", std::numeric_limits<std::uint64_t>::max(), 0},
      {"float at 2^63", 9223372036854775808.0, 0},
      {"float at -2^63", -9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {"float beyond range", 1e300, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Args::port(json{{"port", c.value}}, "port"), c.expected);
  }
  EXPECT_EQ(Args::port(json::object(), "port"), 0);
}

TEST(WebConsoleTest, LevelsAndOwnEchoes) {
  // Level names match by exact case, so "WARN" falls back to info, as does a missing level. A
  // message is dropped only when "DESKTOP:" opens it; one leading space is enough to keep it.
  static const struct {
    const char* message;
    std::optional<std::string> level;
    std::optional<LogLevel> expected;  // none: nothing is logged
  } kCases[] = {
      {"boom", "error", LogLevel::error},
      {"careful", "warn", LogLevel::warning},
      {"detail", "debug", LogLevel::verbose},
      {"plain", "log", LogLevel::info},
      {"plain", "info", LogLevel::info},
      {"plain", "WARN", LogLevel::info},
      {"plain", std::nullopt, LogLevel::info},
      {"DESKTOP: our own line", "warn", std::nullopt},
      {" DESKTOP: not at the start", std::nullopt, LogLevel::info},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.message) + " / " + c.level.value_or("(none)"));
    const auto line = webConsoleLogLine(c.message, c.level);
    // Must be an ASSERT: it ends the test on a mismatch, so the code below never dereferences an
    // empty expected level.
    ASSERT_EQ(line.has_value(), c.expected.has_value());
    if (line) {
      EXPECT_EQ(line->first, *c.expected);
      EXPECT_EQ(line->second, "[WebView] " + std::string(c.message));
    }
  }
}

}  // namespace
}  // namespace veltrix
