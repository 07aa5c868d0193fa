// The file route serves exactly what reads reported, for an hour, and no
// more paths than the table holds.
#include "clipboard/served_paths.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ServedPathsTest : public ::testing::Test {
 protected:
  static json file(const std::string& path) { return {{"localPath", path}, {"isDirectory", false}}; }

  // The table's clock reads this field on every use, so a test ages entries by adding to it.
  std::chrono::steady_clock::time_point now{};
  ServedPaths paths{[this] { return now; }};
};

TEST_F(ServedPathsTest, ComparesStandardizedPathsWithoutResolvingLinks) {
  paths.remember(json::array({file("/data/a/./b.txt"), file("/data/dir/"),
                              {{"localPath", "/data/folder"}, {"isDirectory", true}}, {{"size", 1}}}));
  // The directory is refused although it was reported, and the entry without a path adds nothing.
  // "/data/a/b.txt/.." reduces to "/data/a", which no read reported.
  static constexpr struct {
    const char* path;
    bool served;
  } kCases[] = {
      {"/data/a/b.txt", true},     {"/data/a/./b.txt", true}, {"/data/x/../a/b.txt", true},
      {"/data/a//b.txt", true},    {"/data/dir", true},       {"/data/dir/", true},
      {"/data/folder", false},     {"/data/A/b.txt", false},  {"/data/link-to-a/b.txt", false},
      {"/data/a/b.txt/..", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths.wasServed(c.path), c.served);
  }
}

// Read at 0 s, "/a" still counts at 3599 s and is gone at 3600 s. "/b" was read again at 3000 s,
// so its hour runs to 6600 s.
TEST_F(ServedPathsTest, APathCountsForAnHourAfterTheLatestReadThatReportedIt) {
  paths.remember(json::array({file("/a"), file("/b")}));
  now += 3000s;
  paths.remember(json::array({file("/b")}));
  now += 599s;
  EXPECT_TRUE(paths.wasServed("/a"));
  now += 1s;
  EXPECT_FALSE(paths.wasServed("/a"));
  EXPECT_TRUE(paths.wasServed("/b"));
}

TEST_F(ServedPathsTest, AFullTableTakesNoNewPathAndRefreshesNone) {
  json many = json::array();
  for (std::size_t i = 0; i < ServedPaths::kMaxEntries; ++i) many.push_back(file("/f/" + std::to_string(i)));
  paths.remember(many);
  now += 3000s;
  // At 3000 s the first entries are still valid and fill the table. Had this read refreshed
  // "/f/0", it would last until 6600 s; the check at 3600 s shows that it kept its first time.
  paths.remember(json::array({file("/new"), file("/f/0")}));
  EXPECT_FALSE(paths.wasServed("/new"));
  now += 600s;
  EXPECT_FALSE(paths.wasServed("/f/0"));
  // Expired paths leave at the next read, which then has room again.
  paths.remember(json::array({file("/new")}));
  EXPECT_TRUE(paths.wasServed("/new"));
}

}  // namespace
}  // namespace veltrix
