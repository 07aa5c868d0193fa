// The log and the start-up check of folders on small file systems the test
// mounts itself (root only; skipped with the reason otherwise): a disk
// that fills up to its last byte, one mounted read-only, a folder made
// immutable.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "foundation/folder_check.h"
#include "foundation/log.h"
#include "support/small_file_system.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using test::SmallFileSystem;

#define SKIP_WITHOUT_MOUNTS()                                                    \
  do {                                                                           \
    if (const auto why = SmallFileSystem::unavailable()) GTEST_SKIP() << *why;   \
  } while (0)

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool setImmutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A line that does not fit is not left half in the file, and the first line
// once there is room again says how many were lost, and why.
TEST(FullDiskTest, LogKeepsWholeLinesAndMarksTheGap) {
  SKIP_WITHOUT_MOUNTS();
  test::ScopedTempDir dir;
  SmallFileSystem disk(dir.path() / "disk", 64 * 1024);
  const fs::path file = disk.path() / "New Quorvale.log";
  Logger logger;
  logger.setLogPath(disk.path());
  logger.info("before the disk filled");
  logger.flush();
  const fs::path filler = disk.fill();

  // The live file's last page has room for some lines, not for all.
  constexpr int kLines = 200;
  const std::string padding(70, 'x');
  for (int i = 0; i < kLines; ++i) logger.info("line " + std::to_string(i) + " " + padding);
  logger.flush();

  const std::string full = test::readFile(file);
  ASSERT_TRUE(full.ends_with("\n")) << "a torn last line: ..." << full.substr(full.size() - 60);
  const std::regex whole(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Info\] (before the disk filled|line (\d+) x{70})$)");
  int written = 0;
  for (const auto& line : linesOf(full)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << "torn line: " << line;
    if (match[2].matched) {
      EXPECT_EQ(std::stoi(match[2]), written) << "lines are kept in order, none skipped while there is room";
      ++written;
    }
  }
  ASSERT_GT(written, 0);
  ASSERT_LT(written, kLines) << "the disk never filled";

  fs::remove(filler);
  logger.warning("space again");
  logger.flush();
  const auto lines = linesOf(test::readFile(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(written) + 3);
  const std::regex gap(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Warning\] (\d+) lines lost: no space$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], match, gap)) << lines[lines.size() - 2];
  EXPECT_EQ(std::stoi(match[1]), kLines - written);
  EXPECT_TRUE(lines.back().ends_with("] [Warning] space again")) << lines.back();

  // The gap is said once.
  logger.info("and on");
  logger.flush();
  const std::string text = test::readFile(file);
  EXPECT_EQ(text.find("lines lost"), text.rfind("lines lost"));
  EXPECT_TRUE(text.ends_with("] [Info] and on\n"));
}

// What the start-up check finds for the folders the application keeps its
// files in, and that it leaves nothing behind.
TEST(FullDiskTest, FolderCheckNamesWhyAFolderCannotBeWritten) {
  SKIP_WITHOUT_MOUNTS();
  using Kind = FolderProblem::Kind;
  const struct {
    const char* name;
    // Prepares the disk; answers the folder to check.
    fs::path (*arrange)(SmallFileSystem& disk);
    std::optional<Kind> kind;
    std::string reason;
  } kCases[] = {
      {"writable, made on the way",
       [](SmallFileSystem& disk) { return disk.path() / "New Veltrix" / "work"; }, std::nullopt, ""},
      {"read-only mount",
       [](SmallFileSystem& disk) {
         fs::create_directories(disk.path() / "data");
         disk.remount(true);
         return disk.path() / "data";
       },
       Kind::readOnly, "read-only file system"},
      {"missing on a read-only mount",
       [](SmallFileSystem& disk) {
         disk.remount(true);
         return disk.path() / "data" / "work";
       },
       Kind::readOnly, "read-only file system"},
      {"full",
       [](SmallFileSystem& disk) {
         fs::create_directories(disk.path() / "data");
         disk.fill();
         return disk.path() / "data";
       },
       Kind::noSpace, "no space left"},
      {"immutable",
       [](SmallFileSystem& disk) {
         fs::create_directories(disk.path() / "data");
         if (!setImmutable(disk.path() / "data", true)) throw std::runtime_error("cannot set the immutable flag");
         return disk.path() / "data";
       },
       Kind::permission, "no permission"},
      {"a file in the folder's place",
       [](SmallFileSystem& disk) {
         test::writeFile(disk.path() / "data", "");
         return disk.path() / "data";
       },
       Kind::other, "Not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    SmallFileSystem disk(dir.path() / "disk", 64 * 1024);
    const fs::path folder = c.arrange(disk);
    const auto problem = checkFolderWritable(folder);
    if (c.name == std::string("immutable")) setImmutable(folder, false);
    ASSERT_EQ(problem.has_value(), c.kind.has_value());
    if (problem) {
      EXPECT_EQ(problem->kind, *c.kind);
      EXPECT_EQ(problem->reason(), c.reason);
    } else {
      ASSERT_TRUE(fs::is_directory(folder));
      EXPECT_TRUE(fs::is_empty(folder)) << "the probe stays behind";
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

}  // namespace
}  // namespace veltrix
