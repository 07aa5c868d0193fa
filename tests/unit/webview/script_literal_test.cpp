/*
 * Checks how text and JSON values are written as source inside a script. jsonStringLiteral quotes
 * and escapes one string, and its LiteralUse argument decides whether "<" is escaped too.
 * scriptValueLiteral writes a whole JSON value, with the texts and keys in it escaped as well.
 * Both must give a valid literal for odd input such as broken UTF-8 or non-finite numbers.
 */
#include "foundation/script_literal.h"

#include <gtest/gtest.h>

#include <limits>

namespace veltrix {
namespace {

// Broken UTF-8 gives one U+FFFD for each bad byte: two for the truncated sequence, three for the
// surrogate. The overlong form must not decode to a slash.
TEST(JsonStringLiteral, EscapesWhatCouldEndOrBreakTheLiteral) {
  static const struct {
    const char* name;
    // Input holding a NUL is built with an explicit length, since a plain literal would stop at
    // the NUL.
    std::string in;
    LiteralUse use;
    std::string out;
  } kCases[] = {
      {"plain", "abc", LiteralUse::script, R"("abc")"},
      {"empty", "", LiteralUse::script, R"("")"},
      {"quote and backslash", "a\"b\\c", LiteralUse::script, R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", LiteralUse::script, R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\x7f", 3), LiteralUse::script, R"("\u0001\u001f\u007f")"},
      {"nul", std::string("a\0b", 3), LiteralUse::script, R"("a\u0000b")"},
      {"C1 control", "\xC2\x85", LiteralUse::script, R"("\u0085")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", LiteralUse::script, R"("\u2028\u2029")"},
      {"non-ASCII kept", "\xC3\xA9\xF0\x9F\x98\x80", LiteralUse::script, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"slash kept", "</script>", LiteralUse::script, R"("</script>")"},
      {"angle escaped in HTML", "</script><!--", LiteralUse::htmlScript, R"("\u003c/script>\u003c!--")"},
      {"invalid byte", "a\xFFz", LiteralUse::script, "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "\xE2\x80", LiteralUse::script, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", LiteralUse::script, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", LiteralUse::script, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonStringLiteral(c.in, c.use), c.out);
  }
}

TEST(JsonStringLiteral, EveryResultParsesBackAsJson) {
  std::string all;
  // In this order the bytes from 128 up form no valid UTF-8, so the text cannot come back whole.
  // The parser throws if the literal is not valid JSON.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const auto parsed = nlohmann::json::parse(jsonStringLiteral(all, LiteralUse::htmlScript));
  ASSERT_TRUE(parsed.is_string());
  EXPECT_EQ(parsed.get<std::string>().substr(0, 3), std::string("\0\x01\x02", 3));
}

// Numbers keep their kind: 1.0 does not shrink to 1, and the largest unsigned 64-bit value keeps
// all its digits. JSON has no infinity or NaN, so such a value becomes null; one NaN inside an
// array turns the whole array into null, not just that element.
TEST(ScriptValueLiteral, FollowsTheResultTypes) {
  static const struct {
    const char* name;
    nlohmann::json value;
    std::string out;
  } kCases[] = {
      {"none", nullptr, "null"},
      {"true", true, "true"},
      {"negative integer", -42, "-42"},
      {"unsigned", std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"float one", 1.0, "1.0"},
      {"float fraction", 0.1, "0.1"},
      {"non-finite", std::numeric_limits<double>::infinity(), "null"},
      {"text", "a\"\xE2\x80\xA8", R"("a\"\u2028")"},
      {"array", nlohmann::json::array({1, "x", nullptr}), R"([1,"x",null])"},
      {"object texts escaped", nlohmann::json{{"k\xE2\x80\xA9", "v\n"}}, R"({"k\u2029":"v\n"})"},
      {"array holding NaN", nlohmann::json::array({std::numeric_limits<double>::quiet_NaN()}), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scriptValueLiteral(c.value), c.out);
  }
}

}  // namespace
}  // namespace veltrix
