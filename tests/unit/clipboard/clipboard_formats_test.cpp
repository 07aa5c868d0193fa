// The bytes other programs read from our clipboard, and the URIs we read
// from theirs: a stray line feed or an unescaped space and file managers
// paste nothing.
#include "clipboard/clipboard_formats.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

namespace formats = clipboard_formats;
using Paths = std::vector<std::filesystem::path>;

TEST(ClipboardFormatsTest, WritesEachTargetsExactBytes) {
  const auto a = formats::fileUri("/home/u/.local/share/New Veltrix/quorvale-clip-X/a b.txt");
  const auto b = formats::fileUri("/tmp/ü#%.txt");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "file:///home/u/.local/share/New%20Veltrix/quorvale-clip-X/a%20b.txt");
  EXPECT_EQ(*b, "file:///tmp/%C3%BC%23%25.txt");
  EXPECT_EQ(formats::gnomeCopiedFiles({*a, *b}), "copy\n" + *a + "\n" + *b);
  EXPECT_EQ(formats::uriList({*a, *b}), *a + "\r\n" + *b + "\r\n");
  EXPECT_FALSE(formats::fileUri("relative/path"));
}

TEST(ClipboardFormatsTest, ReadsOnlyLocalFileUris) {
  static const struct {
    const char* bytes;
    Paths gnome;
    Paths uriList;
  } kCases[] = {
      {"copy\nfile:///a%20b\nfile:///c", {"/a b", "/c"}, {"/a b", "/c"}},
      {"cut\r\nfile:///a\r\n", {"/a"}, {"/a"}},
      {"copy\nsmb://host/share/x\nsftp://h/y\nhttps://h/z\nfile:///kept", {"/kept"}, {"/kept"}},
      {"# a comment\nfile:///x\n", {}, {"/x"}},
      {"file:///first-line-is-the-operation", {}, {"/first-line-is-the-operation"}},
      {"file:///a\r\nfile:///b\r\n", {}, {"/a", "/b"}},
      {"move\nfile:///a", {}, {"/a"}},
      {"copy\nFILE:///upper", {"/upper"}, {"/upper"}},
      {"copy\nfile://relative\nnot a uri\n\n", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formats::filePathsFromGnomeCopiedFiles(c.bytes), c.gnome);
    EXPECT_EQ(formats::filePathsFromUriList(c.bytes), c.uriList);
  }
}

}  // namespace
}  // namespace veltrix
