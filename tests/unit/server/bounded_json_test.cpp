// A client's JSON body costs the server no more than its bounds allow: deep
// nesting and oversized texts are refused before they are built.
#include "foundation/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrix {
namespace {

// nested(2) is "[[]]": the depth counts the innermost, empty array too.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJsonTest, AcceptsJsonWithinItsBoundsOnly) {
  static const struct {
    const char* name;
    std::string text;
    JsonLimits limits;
    int status;  // 0: accepted
  } kCases[] = {
      {"object", R"({"nonce":"a","n":[1,2.5,null,true]})", {}, 0},
      {"scalar", "42", {}, 0},
      {"depth at the bound", nested(64), {}, 0},
      {"one level too deep", nested(65), {}, 400},
      {"objects count as levels", R"({"a":{"b":{"c":1}}})", {1024, 2}, 400},
      {"deep and unfinished", std::string(30'000, '['), {64 * 1024, 64}, 400},
      {"size at the bound", std::string("\"") + std::string(62, 'x') + "\"", {64, 64}, 0},
      {"one byte over", std::string("\"") + std::string(63, 'x') + "\"", {64, 64}, 413},
      {"malformed", R"({"a":)", {}, 400},
      {"trailing garbage", R"({"a":1} x)", {}, 400},
      {"comments are not JSON", "/* c */ {}", {}, 400},
      {"empty", "", {}, 400},
      {"invalid UTF-8 in a string", "\"\xff\"", {}, 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The limits are bytes first, then depth. 62 letters and two quotes make exactly 64 bytes and
    // pass; one more letter gives 413. The 30,000 open brackets stay under their 64 KiB, so it is
    // the depth or the missing end that refuses them, with 400.
    const JsonParseResult result = parseBoundedJson(c.text, c.limits);
    EXPECT_EQ(result.status, c.status) << result.error;
    // A value and an error text exclude each other: status 0 comes with a value and no text, a
    // refusal with a text and no value.
    EXPECT_EQ(result.value.has_value(), c.status == 0);
    EXPECT_EQ(result.error.empty(), c.status == 0);
  }
}

}  // namespace
}  // namespace veltrix
