#include "foundation/text.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrix {
namespace {

TEST(TextTest, Utf8Validation) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ASCII", "hello", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x9c\x93\xf0\x9d\x84\x9e", true},
      {"NUL", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"truncated", "\xe2\x9c", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"0xFF", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid);
  }
}

TEST(TextTest, Utf8PrefixNeverEndsInsideASequence) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const struct {
    std::string text;
    std::size_t maxBytes;
    std::size_t kept;
  } cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abcd", 3, 3},
      {"a" + euro, 1, 1},
      {"a" + euro, 2, 1},
      {"a" + euro, 3, 1},
      {"a" + euro + "b", 4, 4},
      {euro + euro, 5, 3},
      {euro, 0, 0},
      // Bytes that are not UTF-8 at all: a run of continuation bytes backs up
      // to the start rather than past it.
      {"\x80\x80\x80\x80", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at most " + std::to_string(c.maxBytes));
    EXPECT_EQ(text::utf8PrefixLength(c.text, c.maxBytes), c.kept);
  }
}

TEST(TextTest, CaseBlindEqualityAndTrimming) {
  EXPECT_TRUE(text::equalsIgnoringCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(text::equalsIgnoringCase("gzip", "gzip "));
  // Bytes after a NUL still count.
  EXPECT_FALSE(text::equalsIgnoringCase(std::string("a\0x", 3), std::string("a\0y", 3)));
  // Only ASCII letters fold.
  EXPECT_FALSE(text::equalsIgnoringCase("\xc3\x84", "\xc3\xa4"));

  EXPECT_EQ(text::trim(" \t value \r\n"), "value");
  EXPECT_EQ(text::trim(" \t "), "");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim("\r gzip \t", " \t"), "\r gzip");
}

}  // namespace
}  // namespace veltrix
