// Guards the rules the application and the update helper share: a version
// that sorts wrong installs a downgrade or never updates; a hash or a marker
// read wrong lets another tree pass for the release; a start time read from
// the wrong field waits for the wrong process.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "release/install_marker.h"
#include "release/process_start.h"
#include "release/signature.h"
#include "release/tree_files.h"
#include "release/version.h"
#include "support/test_support.h"

namespace veltrix::release {
namespace {

TEST(UpdateVersion, NewerTable) {
  static constexpr struct {
    const char* candidate;
    const char* current;
    bool newer;
  } kCases[] = {
      {"1.10", "1.9", true},       {"2.0.0", "2", false},        {"1.2.3.1", "1.2.3", true},
      {"1..3", "1.2", true},       {"1.2-beta", "1.0", false},   {"2.0", "1.x", false},
      {"1.0.0.1", "1.0.0.0", true}, {"1.0.0.0", "1.0.0.1", false}, {"", "1.0", false},
      {"...", "1.0", false},       {"+2", "1", true},            {"-1", "0", false},
      {"99999999999999999999", "1", false}, {"1.0", "1.0.0.0", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
    EXPECT_EQ(isNewer(c.candidate, c.current), c.newer);
  }
  EXPECT_EQ(parseVersion("1..2"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(parseVersion("1.+-2"));
  EXPECT_FALSE(parseVersion("1.-"));
}

TEST(ReleaseHash, Sha256OfAFileAndOfBytes) {
  test::ScopedTempDir dir;
  test::writeFile(dir.path() / "abc", "abc");
  EXPECT_EQ(sha256Hex(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(sha256Hex(dir.path() / "missing"));
  EXPECT_EQ(sha256HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}


TEST(InstallMarker, ReadsItsTwoLines) {
  static constexpr struct {
    const char* text;
    const char* version;
    const char* architecture;
  } kCases[] = {
      {"1.2.3.4\nx64\n", "1.2.3.4", "x64"},
      {"1.2.3.4\nx64", "1.2.3.4", "x64"},
      {"1.2.3.4\n", "1.2.3.4", ""},
      {"1.2.3.4", "1.2.3.4", ""},
      {"", "", ""},
      {"1\narm64\nmore\n", "1", "arm64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto marker = readInstallMarker(c.text);
    EXPECT_EQ(marker.version, c.version);
    EXPECT_EQ(marker.architecture, c.architecture);
  }
}

// A command name with blanks and parentheses does not shift the fields; an
// ended process that was not reaped has no start time, so nothing waits
// for it.
TEST(ProcessStart, ReadsTheStartFieldAndNotAZombie) {
  const auto own = processStartTime(static_cast<int>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(processStartTime(static_cast<int>(::getpid())), own);
  EXPECT_FALSE(processStartTime(0));
  EXPECT_FALSE(processStartTime(-1));

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    ::prctl(PR_SET_NAME, "a) 1 2 (b");
    char byte;
    while (::read(gate[0], &byte, 1) < 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(gate[0]);
  ASSERT_TRUE(test::waitFor([&] {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "a) 1 2 (b";
  }));
  const auto started = processStartTime(child);
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started, *own);
  // Ended and not yet waited for: a zombie.
  ::close(gate[1]);
  EXPECT_TRUE(test::waitFor([&] { return !processStartTime(child).has_value(); }));
  int status = 0;
  ::waitpid(child, &status, 0);
}

// The removal goes by descriptors: a link inside the tree is removed, not
// followed, so what it points to stays; with an owner, another's folder is
// left alone.
TEST(TreeFiles, RemovalFollowsNoLinkAndSparesOthersFolders) {
  test::ScopedTempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "outside");
  test::writeFile(root / "outside" / "keep", "x");
  std::filesystem::create_directories(root / "tree" / "a" / "b");
  test::writeFile(root / "tree" / "a" / "b" / "file", "y");
  std::filesystem::create_symlink(root / "outside", root / "tree" / "a" / "link");
  std::filesystem::create_symlink(root / "outside", root / "linked tree");
  const Fd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);

  // A link in place of the tree is not a folder of anyone's: with an owner
  // named, it stays, and what it points to stays either way.
  EXPECT_FALSE(removeTreeAt(parent.get(), "linked tree", ::geteuid()));
  EXPECT_TRUE(std::filesystem::is_symlink(root / "linked tree"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root / "tree").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(removeTreeAt(parent.get(), "tree", ::geteuid()));
    EXPECT_TRUE(std::filesystem::exists(root / "tree" / "a" / "b" / "file"));
    ASSERT_EQ(::chown((root / "tree").c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(removeTreeAt(parent.get(), "tree", ::geteuid()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "tree")));
  EXPECT_TRUE(removeTreeAt(parent.get(), "linked tree"));
  EXPECT_EQ(test::readFile(root / "outside" / "keep"), "x");
  EXPECT_TRUE(removeTreeAt(parent.get(), "no such tree"));
}

}  // namespace
}  // namespace veltrix::release
