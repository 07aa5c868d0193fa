// A file replaced atomically is whole after any kill, and the temporary file
// a killed writer leaves in our data folder is removed at the next start,
// but never a live writer's, never anything else and never through a link.
#include "foundation/private_files.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> temporariesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : namesIn(folder)) {
    if (name.starts_with(".New Veltrix.json.")) names.push_back(name);
  }
  return names;
}

TEST(PrivateFilesTest, OnlyDeadWritersTemporaryFilesAreSwept) {
  ScopedTempDir dir;
  const fs::path data = dir.path();
  test::writeFile(data / "victim.txt", "the user's");
  static const struct {
    const char* name;
    bool removed;
  } kFiles[] = {
      {".New Veltrix.json.AbC123", true},
      {".auth-accounts.json.x9Y8z7", true},
      {"New Veltrix.json", false},
      {".New Veltrix.json.AbC12", false},   // not a name of ours
      {".New Veltrix.json.AbC12-", false},  // nor this
      {".hidden", false},
      {"New Veltrix.json.AbC123", false},  // not hidden: not ours
  };
  for (const auto& f : kFiles) test::writeFile(data / f.name, "left");
  // A writer still at work holds its file.
  const fs::path live = data / ".New Veltrix.json.L1v3Wr";
  test::writeFile(live, "half");
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  fs::create_symlink(data / "victim.txt", data / ".link.AAAAAA");
  fs::create_directories(data / ".folder.BBBBBB" / "inside");

  EXPECT_EQ(removeInterruptedReplacements(data), 2u);
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(data / f.name), !f.removed);
  }
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::is_symlink(data / ".link.AAAAAA"));
  EXPECT_EQ(test::readFile(data / "victim.txt"), "the user's");
  EXPECT_TRUE(fs::exists(data / ".folder.BBBBBB" / "inside"));
  ::close(held);
  EXPECT_EQ(removeInterruptedReplacements(data), 1u);  // its writer has gone
  EXPECT_FALSE(fs::exists(live));
  EXPECT_EQ(removeInterruptedReplacements(dir.path() / "missing"), 0u);
}

// A sweep that runs while saves go on (a second start while the first
// instance writes its settings) takes none of their files: every save lands.
TEST(PrivateFilesTest, ASweepNeverTakesALiveWritersFile) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "New Veltrix.json";
  std::atomic<bool> done = false;
  std::atomic<int> failed = 0;
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      if (!replaceFileAtomically(file, "{\"n\": " + std::to_string(i) + "}\n")) ++failed;
    }
    done = true;
  });
  while (!done) removeInterruptedReplacements(dir.path());
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(test::readFile(file), "{\"n\": 299}\n");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"New Veltrix.json"});
}

// Killed in the middle of its saves, a writer leaves the old file or
// the new one whole, sometimes with its hidden temporary file beside it; the
// next start's sweep leaves none.
TEST(PrivateFilesTest, AWriterKilledMidSaveLeavesNothingAfterTheSweep) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "New Veltrix.json";
  const std::string oldText(512 * 1024, 'o');
  const std::string newText(512 * 1024, 'n');
  ASSERT_TRUE(replaceFileAtomically(file, oldText));
  int kills = 0;
  bool leftOne = false;
  // Until one kill has come in the middle of a save (a few usually do).
  for (; kills < 200 && !leftOne; ++kills) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) replaceFileAtomically(file, (::getpid() & 1) != 0 ? newText : oldText);
    }
    ASSERT_GT(child, 0);
    // The kill comes as soon as a save is seen under way.
    for (int look = 0; look < 100000 && temporariesIn(dir.path()).empty(); ++look) {
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string text = test::readFile(file);
    ASSERT_TRUE(text == oldText || text == newText) << "a torn file after kill " << kills;
    leftOne = !temporariesIn(dir.path()).empty();
  }
  ASSERT_TRUE(leftOne) << "no kill of " << kills << " came in the middle of a save";
  EXPECT_GE(removeInterruptedReplacements(dir.path()), 1u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"New Veltrix.json"});
}

}  // namespace
}  // namespace veltrix
