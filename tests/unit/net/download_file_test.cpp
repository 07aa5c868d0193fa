// Guards the download's last step: whatever stands at the destination (a file,
// a folder, a symlink planted there) survives a failed download and is
// replaced, never written through, by a complete one.

#include "net/download_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/test_support.h"

namespace veltrix::net {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DownloadFileTest, ReplacesWhateverIsAtTheDestination) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& destination, const fs::path& outside)> prepare;
  };
  const Case kCases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a file", [](const fs::path& d, const fs::path&) { test::writeFile(d, "old"); }},
      {"a folder with files",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "sub");
         test::writeFile(d / "sub" / "f", "x");
       }},
      {"a symlink to a file elsewhere", [](const fs::path& d, const fs::path& o) { fs::create_symlink(o, d); }},
      {"a symlink to a folder elsewhere",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o.parent_path(), d); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    fs::create_directory(dir.path() / "elsewhere");
    const fs::path outside = dir.path() / "elsewhere" / "victim";
    test::writeFile(outside, "untouched");
    fs::create_directory(dir.path() / "downloads");
    const fs::path destination = dir.path() / "downloads" / "file.txt";
    c.prepare(destination, outside);

    std::string problem;
    auto file = DownloadFile::create(destination, &problem);
    ASSERT_TRUE(file) << problem;
    EXPECT_TRUE(file->write("new ", 4, &problem));
    EXPECT_TRUE(file->write("bytes", 5, &problem));
    ASSERT_TRUE(file->commit(&problem)) << problem;
    file.reset();

    EXPECT_FALSE(fs::is_symlink(destination));
    EXPECT_EQ(test::readFile(destination), "new bytes");
    EXPECT_EQ(entries(dir.path() / "downloads"), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(test::readFile(outside), "untouched");
  }
}

TEST(DownloadFileTest, UncommittedFileLeavesNoTrace) {
  test::ScopedTempDir dir;
  const fs::path destination = dir.path() / "keep.txt";
  test::writeFile(destination, "old");
  std::string problem;
  auto file = DownloadFile::create(destination, &problem);
  ASSERT_TRUE(file);
  const fs::path temporary = file->temporaryPath();
  EXPECT_EQ(temporary.parent_path(), dir.path());
  EXPECT_EQ(temporary.filename().string().front(), '.');
  struct stat st {};
  ASSERT_EQ(::lstat(temporary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_TRUE(file->write("partial", 7, &problem));
  file.reset();
  EXPECT_EQ(test::readFile(destination), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"keep.txt"});
}

TEST(DownloadFileTest, CreationFailures) {
  test::ScopedTempDir dir;
  std::string problem;
  EXPECT_EQ(DownloadFile::create(dir.path() / "no-such-folder" / "f", &problem), nullptr);
  EXPECT_FALSE(problem.empty());
  EXPECT_EQ(DownloadFile::create(dir.path() / "..", &problem), nullptr);
}

// A folder opened once for many downloads: someone who swaps a link in for
// it, or for a folder below it, after it was opened sends no file elsewhere.
TEST(DownloadFileTest, AnOpenFolderIsNotWalkedAgain) {
  test::ScopedTempDir dir;
  const fs::path folder = dir.path() / "write";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(folder / "sub");
  fs::create_directories(elsewhere);
  std::string problem;
  auto root = DownloadFolder::open(folder, &problem);
  ASSERT_TRUE(root) << problem;
  auto sub = DownloadFolder::openBelow(root, "sub", &problem);
  ASSERT_TRUE(sub) << problem;

  // Both are moved away and links to another folder take their names.
  fs::rename(folder, dir.path() / "moved");
  fs::create_directory_symlink(elsewhere, folder);
  fs::create_directory_symlink(elsewhere, dir.path() / "moved" / "sub-link");
  for (const auto& [open, name] : {std::pair{root, "a"}, std::pair{sub, "b"}}) {
    SCOPED_TRACE(name);
    auto file = DownloadFile::create(open->path() / name, open, &problem);
    ASSERT_TRUE(file) << problem;
    ASSERT_TRUE(file->write("data", 4, &problem)) << problem;
    ASSERT_TRUE(file->commit(&problem, false)) << problem;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(test::readFile(dir.path() / "moved" / "a"), "data");
  EXPECT_EQ(test::readFile(dir.path() / "moved" / "sub" / "b"), "data");

  // A link below the folder is never opened as one of its folders, and
  // neither is a way out of it.
  for (const char* relative : {"sub-link", "sub-link/x", "../elsewhere"}) {
    SCOPED_TRACE(relative);
    auto moved = DownloadFolder::open(dir.path() / "moved", &problem);
    ASSERT_TRUE(moved) << problem;
    EXPECT_EQ(DownloadFolder::openBelow(moved, relative, &problem), nullptr);
  }

  // A folder is used only for the files directly in it; any other
  // destination opens its own folder by its path.
  static constexpr struct {
    const char* destination;
    bool held;
  } kCases[] = {{"write/a", true}, {"write/sub/a", false}, {"writer/a", false}, {"write", false}, {"write/", false}};
  auto named = DownloadFolder::open(dir.path() / "moved", &problem);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(root->holds(dir.path() / c.destination), c.held);
  }
  ASSERT_TRUE(named);
  auto file = DownloadFile::create(dir.path() / "moved" / "sub" / "c", named, &problem);
  ASSERT_TRUE(file) << problem;
  ASSERT_TRUE(file->commit(&problem, false)) << problem;
  EXPECT_TRUE(fs::exists(dir.path() / "moved" / "sub" / "c"));
}

TEST(DownloadFileTest, HiddenNamesFitTheNameLimit) {
  const std::string longName(255, 'a');
  const std::string multibyte = std::string(250, 'b') + "\xc3\xa9\xc3\xa9";  // ends in "éé"
  for (const auto& name : {std::string("f.txt"), longName, multibyte}) {
    const std::string hidden = hiddenSiblingName(name, "0123456789ab", ".part");
    EXPECT_LE(hidden.size(), 255u);
    EXPECT_EQ(hidden.front(), '.');
    EXPECT_TRUE(hidden.ends_with(".0123456789ab.part"));
    // Never cut inside a two-byte character.
    const std::string base = hidden.substr(1, hidden.size() - 1 - 18);
    EXPECT_TRUE(name.starts_with(base));
    EXPECT_NE(static_cast<unsigned char>(base.back()), 0xc3u);
  }
}

}  // namespace
}  // namespace veltrix::net
