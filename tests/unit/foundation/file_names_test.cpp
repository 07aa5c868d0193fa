/*
 * Tests two questions asked of a file name: whether its extension marks it as something that can
 * be run, and what short display name remains of a path or URL. The tables cover disguises such as
 * trailing dots and spaces, mixed separators and upper case. Long names get their own test, where
 * the result must fit a byte limit, stay valid UTF-8 and keep a reasonable extension.
 */
#include "foundation/file_names.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace veltrix {
namespace {

// The last extension decides, so "archive.tar.ps1" counts and "setup.exe.zip" does not. Trailing
// dots and white space, including the Unicode kind, are ignored first. A trailing slash does not
// hide "dir.exe/", but a file inside that folder is judged by its own name.
TEST(FileNamesTest, IsExecutable) {
  static constexpr struct {
    const char* name;
    bool executable;
  } kCases[] = {
      {"setup.exe", true},
      {"SETUP.EXE", true},
      {"install.sh. ", true},
      {"install.sh.\t\n.", true},
      {"run.sh\xE2\x80\x83", true},  // trailing EM SPACE
      {"archive.tar.ps1", true},
      {"C:\\Users\\me\\evil.bat", true},
      {"/home/me/Downloads/tool.AppImage", true},
      {"folder/x.desktop", true},
      {"package.deb", true},
      {"package.rpm", true},
      {"app.flatpakref", true},
      {"installer.run", true},
      {"firmware.bin", true},
      {"core.snap", true},
      {".exe", true},
      {"report.pdf", false},
      {"exe", false},
      {"setup.exe.zip", false},
      {"notes.txt", false},
      {"dir.exe/", true},
      {"dir.exe/file", false},
      {"", false},
      {". . .", false},
      {"trailing.", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileNames::isExecutable(c.name), c.executable);
  }
}

// Slash, backslash and colon all separate, and the text after the last of them is kept and
// trimmed. Nothing after the last separator gives an empty name.
TEST(FileNamesTest, NameOnlyShortNames) {
  static constexpr struct {
    const char* text;
    const char* name;
  } kCases[] = {
      {"C:\\Users\\me\\Documents\\report.docx", "report.docx"},
      {"/home/me/  padded name.txt  ", "padded name.txt"},
      {"https://example.com/a/b/file.pdf", "file.pdf"},
      {"prefix:after colon.txt", "after colon.txt"},
      {"mixed/sep\\last:name.txt", "name.txt"},
      {"ends/with/slash/", ""},
      {"   \t\n ", ""},
      {"", ""},
      {"plain.txt", "plain.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FileNames::nameOnly(c.text), c.name);
  }
}

// Passing the length makes a zero byte inside the text count as invalid instead of ending the
// check early.
bool isValidUtf8(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

TEST(FileNamesTest, NameOnlyShortensLongNames) {
  const std::string e_acute_combining = "e\xCC\x81";  // "e" + COMBINING ACUTE: one cluster, 3 bytes
  // Three 4-byte characters joined by two 3-byte ones, 12 + 6 = 18 bytes, that display as one
  // sign; a cut between them would still be valid UTF-8 but change the picture.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
  const std::string longExtension(40, 'x');
  struct Case {
    std::string label;
    std::string text;
    std::string suffix;        // expected ending
    std::string unit;          // the repeated cluster the base is made of
  };
  const Case kCases[] = {
      {"ascii with pdf", std::string(296, 'a') + ".pdf", ".pdf", "a"},
      {"two-byte letters", [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s + ".docx"; }(), ".docx", "\xC3\xA9"},
      {"combining clusters", [&] { std::string s; for (int i = 0; i < 120; ++i) s += e_acute_combining; return s + ".txt"; }(), ".txt", e_acute_combining},
      {"emoji sequences", [&] { std::string s; for (int i = 0; i < 20; ++i) s += family; return s + ".png"; }(), ".png", family},
      {"extension too long to keep", std::string(300, 'b') + "." + longExtension, "", ""},
      {"path in front", "/very/long/folder/" + std::string(290, 'c') + ".pdf", ".pdf", "c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string name = FileNames::nameOnly(c.text);
    EXPECT_LE(name.size(), FileNames::kMaxNameBytes);
    EXPECT_TRUE(isValidUtf8(name));
    // Must stop the test on failure: the subtraction below would wrap around and substr() would
    // throw.
    ASSERT_GE(name.size(), c.suffix.size());
    EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
    if (!c.unit.empty()) {
      std::string base = name.substr(0, name.size() - c.suffix.size());
      // Whole clusters only, and as many as fit.
      EXPECT_EQ(base.size() % c.unit.size(), 0u);
      // One more cluster must overflow. With a limit of 255, ".png" leaves 251 bytes, which hold
      // 13 emoji sequences (234 bytes); a 14th would make 252 + 4 = 256.
      EXPECT_GT(base.size() + c.unit.size() + c.suffix.size(), FileNames::kMaxNameBytes);
    } else {
      // With no extension kept, the text is cut as plain one-byte letters, so the limit is met
      // exactly.
      EXPECT_EQ(name.size(), FileNames::kMaxNameBytes);
    }
  }
  // Exactly at the limit nothing is cut; one byte more cuts.
  std::string fits = std::string(251, 'd') + ".pdf";
  EXPECT_EQ(FileNames::nameOnly(fits), fits);
  // 252 + 4 = 256 bytes is one too many, and the lost byte comes from the base, not the extension.
  EXPECT_EQ(FileNames::nameOnly(std::string(252, 'd') + ".pdf"), std::string(251, 'd') + ".pdf");
}

}  // namespace
}  // namespace veltrix
