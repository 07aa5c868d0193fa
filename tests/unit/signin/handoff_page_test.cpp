// Guards the page that hands the authorize address to the browser in place
// of its command line: only the user can read it, the address it leads to
// comes out of it unchanged whatever it holds (the login hint in it comes
// from the web page), and it is gone once its owner is.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "signin/handoff_page.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;

TEST(ScopedHandoffPage, AFileOfTheUsersOwnThatLeadsToTheAddress) {
  static const struct {
    const char* url;
    const char* inPage;  // how the address stands in the page's markup
  } kCases[] = {
      {"https://idp.test/common/oauth2/v2.0/authorize?client_id=c&state=S-1_x",
       "https://idp.test/common/oauth2/v2.0/authorize?client_id=c&amp;state=S-1_x"},
      // What a hostile page might slip into a login hint, were it not encoded.
      {"https://idp.test/a?login_hint=\"><script>alert(1)</script>&x='y'",
       "https://idp.test/a?login_hint=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;x=&apos;y&apos;"},
  };
  test::ScopedTempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    fs::path path;
    {
      auto page = ScopedHandoffPage::create(dir.path(), c.url, "Continue <to> sign in");
      ASSERT_NE(page, nullptr);
      path = page->path();
      EXPECT_EQ(path.parent_path(), dir.path());
      EXPECT_EQ(page->uri(), "file://" + path.string());
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      const std::string text = test::readFile(path);
      EXPECT_NE(text.find(std::string("<meta http-equiv=\"refresh\" content=\"0;url=") + c.inPage + "\">"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(std::string("<a href=\"") + c.inPage + "\""), std::string::npos) << text;
      EXPECT_NE(text.find("Continue &lt;to&gt; sign in"), std::string::npos);
      EXPECT_EQ(text.find("<script"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(path));
  }

  // Two pages never share a file.
  auto first = ScopedHandoffPage::create(dir.path(), "https://a.test/", "x");
  auto second = ScopedHandoffPage::create(dir.path(), "https://b.test/", "x");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
}

TEST(ScopedHandoffPage, WithoutAFolderThereIsNoPageAndTheReasonHoldsNoAddress) {
  test::ScopedTempDir dir;
  std::string problem;
  EXPECT_EQ(ScopedHandoffPage::create(dir.path() / "missing", "https://idp.test/?state=SECRET", "x", &problem),
            nullptr);
  EXPECT_NE(problem.find("missing"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("SECRET"), std::string::npos) << problem;
}

}  // namespace
}  // namespace veltrix
