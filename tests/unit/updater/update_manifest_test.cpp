// Guards the feed's pure rules: a manifest decoded too leniently lets a feed
// smuggle in values of another type; a download folder that depends on
// letter case, or pruning that takes the kept archive, loses the download.

#include "updater/update_manifest.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veltrix::updater {
namespace {

// A member the decoder reads may be text, null or absent, and null reads like absent. A number or
// an object in such a member refuses the whole body, not just that member, while the array in the
// unknown "extra" does no harm. The body itself must be a JSON object.
TEST(UpdateManifest, DecodeTable) {
  static constexpr struct {
    const char* body;
    bool decodes;
    const char* version;  // "" for absent
  } kCases[] = {
      {R"({"latestVersion":"2.0","latestUrl":"https://h/a","sha256":"ab"})", true, "2.0"},
      {R"({"latestVersion":null,"extra":[1,2]})", true, ""},
      {R"({})", true, ""},
      {R"({"latestVersion":2})", false, ""},
      {R"({"sha256":{"a":1}})", false, ""},
      {R"(["latestVersion"])", false, ""},
      {R"(<html>404</html>)", false, ""},
      {"", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    std::string why;
    const auto info = decodeLatestInfo(c.body, &why);
    // A mismatch ends the whole test here, so rows after it are not tried.
    ASSERT_EQ(info.has_value(), c.decodes) << why;
    if (info) {
      EXPECT_EQ(info->latestVersion.value_or(""), c.version);
    }
  }
}

TEST(UpdateManifest, FeedsNestedAsDeepAsAnAttackerLikesAreRefused) {
  const std::string deep = test::nestedJson(test::kHostileJsonDepth);
  // The first three bodies are well formed and fail on depth alone, at the root or in a member
  // that is read. The last one never closes its brackets, so it fails even though "extra" is not
  // read.
  const std::string kBodies[] = {
      deep,
      R"({"latestVersion":)" + deep + "}",
      R"({"sha256":)" + deep + "}",
      R"({"latestVersion":"2.0","extra":)" + std::string(test::kHostileJsonDepth, '['),
  };
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.substr(0, 40));
    std::string why;
    EXPECT_FALSE(decodeLatestInfo(body, &why));
    // A refusal has to give its reason as well.
    EXPECT_FALSE(why.empty());
  }
  // Nesting where nothing is read is passed over, as any unknown member is.
  const auto info = decodeLatestInfo(R"({"latestVersion":"2.0","extra":)" + deep + "}");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latestVersion, "2.0");
}

// The whole URL is folded, path included, and the key is 16 lowercase hex digits. New-1 and New-2
// still have to differ.
TEST(UpdateManifest, SourceKeyIgnoresLetterCase) {
  const std::string key = sourceKey("https://Feed.example/New-1.tar.gz");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, sourceKey("HTTPS://FEED.EXAMPLE/NEW-1.TAR.GZ"));
  EXPECT_NE(key, sourceKey("https://feed.example/New-2.tar.gz"));
}

TEST(UpdateManifest, PruningKeepsTheArchiveRecentFilesAndFolders) {
  namespace fs = std::filesystem;
  test::ScopedTempDir dir;
  const auto now = fs::file_time_type::clock::now();
  for (const char* name : {"kept.tar.gz", "kept.tar.gz.sig", "old", "recent"}) test::writeFile(dir.path() / name, "x");
  fs::create_directory(dir.path() / "sub");
  // Files just written carry the current time, so their ages are set afterwards.
  for (const char* name : {"kept.tar.gz", "kept.tar.gz.sig", "old", "sub"}) {
    fs::last_write_time(dir.path() / name, now - std::chrono::hours(2));
  }
  fs::last_write_time(dir.path() / "recent", now - std::chrono::minutes(30));
  // Ages are measured against the passed time. Two hours is old enough to remove and 30 minutes is
  // not, so the cutoff lies between them.
  removeSupersededDownloads(dir.path(), {dir.path() / "kept.tar.gz", dir.path() / "kept.tar.gz.sig"}, now);
  EXPECT_TRUE(fs::exists(dir.path() / "kept.tar.gz"));
  EXPECT_TRUE(fs::exists(dir.path() / "kept.tar.gz.sig"));
  EXPECT_TRUE(fs::exists(dir.path() / "recent"));
  // The folder is as old as the removed file and is not on the kept list; it stays because it is a
  // folder.
  EXPECT_TRUE(fs::exists(dir.path() / "sub"));
  EXPECT_FALSE(fs::exists(dir.path() / "old"));
}

}  // namespace
}  // namespace veltrix::updater
