/*
 * Checks the conversion of arbitrary values into JSON that can be written out. Infinities, NaN,
 * foreign objects and binary data become null, dates become UTC text, and containers are converted
 * element by element at any depth tested here. Results are compared as compact dumps, in which
 * nlohmann::json sorts object keys: "n" goes in before "a" but comes out after it.
 */
#include "foundation/json_safe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrix {
namespace {
using namespace std::chrono;

// 2024-05-01T12:30:45.123456789Z
const AnyValue::Date kDate = AnyValue::Date(sys_days(year(2024) / May / 1)) + hours(12) + minutes(30) +
                             seconds(45) + duration_cast<system_clock::duration>(nanoseconds(123456789));
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JSONSafeTest, Rules) {
  struct Case {
    const char* name;
    AnyValue input;
    const char* json;  // compact dump of the result
  };
  // Dates are cut to milliseconds, not printed in full: 123456789 ns appears as .123. One
  // millisecond before the epoch must borrow from the previous day and give 23:59:59.999. The
  // largest unsigned value shows that integers above the signed 64-bit range keep their value.
  const Case kCases[] = {
      {"nested", AnyValue::Dictionary{{"n", kNaN}, {"a", AnyValue::Array{kDate, "text", 1, true}}},
       R"({"a":["2024-05-01T12:30:45.123Z","text",1,true],"n":null})"},
      {"positive infinity", kInf, "null"},
      {"negative infinity", -kInf, "null"},
      {"negative zero", -0.0, "-0.0"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"booleans stay booleans", AnyValue::Array{true, false}, "[true,false]"},
      {"integers", AnyValue::Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
       "[-9223372036854775808,18446744073709551615]"},
      {"text and null", AnyValue::Array{"", nullptr, AnyValue()}, R"(["",null,null])"},
      {"foreign", AnyValue::Foreign{"set"}, "null"},
      {"foreign nested", AnyValue::Dictionary{{"k", AnyValue::Foreign{"url"}}, {"l", AnyValue::Array{AnyValue::Foreign{"data"}}}},
       R"({"k":null,"l":[null]})"},
      {"date before 1970", AnyValue::Date(milliseconds(-1)), R"("1969-12-31T23:59:59.999Z")"},
      {"epoch", AnyValue::Date(), R"("1970-01-01T00:00:00.000Z")"},
      {"empty containers", AnyValue::Array{AnyValue::Dictionary{}, AnyValue::Array{}}, "[{},[]]"},
      {"json inside", AnyValue::Array{nlohmann::json{{"x", kNaN}, {"y", nlohmann::json::binary({1, 2})}}},
       R"([{"x":null,"y":null}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONSafe::value(c.input).dump(), c.json);
  }
}

TEST(JSONSafeTest, JsonBuiltInCode) {
  // The three-element list becomes a JSON array, while the outer list of key and value pairs
  // becomes an object. Such ready-made JSON needs the same cleaning as other values.
  nlohmann::json payload = {{"ok", 1.5}, {"bad", -kInf}, {"list", {kNaN, "a", false}}};
  EXPECT_EQ(JSONSafe::value(payload).dump(), R"({"bad":null,"list":[null,"a",false],"ok":1.5})");
}

}  // namespace
}  // namespace veltrix
