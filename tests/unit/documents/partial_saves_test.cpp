// The partial file of a save whose process died is removed at the next start,
// and nothing else: not a save still under way in another process, not a
// file that took the partial file's name in the user's folder meanwhile, and
// never what a symbolic link there points to.
#include "documents/partial_saves.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "documents/download_op.h"
#include "documents/save_grants.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `work` in a child process that then dies without cleaning up (as a
// kill does: no destructor runs, its locks go with it); answers the line the
// child wrote.
std::string inADyingProcess(const std::function<std::string()>& work) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::string line = work();
    (void)!::write(pipeFds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string line;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return line;
}

// A save of "hello" into `target` whose process died before it completed;
// answers its partial file.
fs::path deadSave(const PartialSaves& records, const fs::path& target) {
  return inADyingProcess([&] {
    auto* op = new DownloadOp(target.string(), &records);  // never ended: the process dies with it
    op->write("aGVsbG8=");
    return op->tempPath().value_or("");
  });
}

TEST(PartialSavesTest, TheSweepRemovesOnlyWhatADeadSaveMade) {
  ScopedTempDir dir;
  static const struct {
    const char* name;
    // What happened to the partial file after its process died.
    void (*meanwhile)(const fs::path& partial, const fs::path& folder);
    bool partialStays;
  } kCases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
      {"gone already", [](const fs::path& p, const fs::path&) { fs::remove(p); }, false},
      {"replaced by another file",
       [](const fs::path& p, const fs::path& f) {
         test::writeFile(f / "theirs", "hello");
         fs::rename(f / "theirs", p);
       },
       true},
      {"replaced by a symbolic link",
       [](const fs::path& p, const fs::path& f) {
         fs::remove(p);
         fs::create_symlink(f / "victim.txt", p);
       },
       true},
      {"replaced by a folder",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p);
         fs::create_directories(p / "inside");
       },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const PartialSaves records(dir.path() / c.name / "records");
    const fs::path folder = dir.path() / c.name / "Documents";
    test::writeFile(folder / "report.txt", "old");
    test::writeFile(folder / "victim.txt", "the user's");
    const fs::path partial = deadSave(records, folder / "report.txt");
    ASSERT_TRUE(fs::exists(partial)) << partial;
    ASSERT_EQ(test::readFile(partial), "hello");
    ASSERT_EQ(namesIn(records.folder()).size(), 1u);
    c.meanwhile(partial, folder);

    EXPECT_EQ(records.sweep(), c.partialStays || std::string(c.name) == "gone already" ? 0u : 1u);
    EXPECT_EQ(fs::exists(fs::symlink_status(partial)), c.partialStays);
    EXPECT_EQ(test::readFile(folder / "report.txt"), "old");
    EXPECT_EQ(test::readFile(folder / "victim.txt"), "the user's");
    if (fs::is_directory(fs::symlink_status(partial))) {
      EXPECT_TRUE(fs::exists(partial / "inside"));
    }
    // The record is dropped either way: it is the user's file now.
    EXPECT_EQ(namesIn(records.folder()), std::vector<std::string>{});
    if (c.partialStays) {
      EXPECT_TRUE(log.contains("Warning: Left " + partial.string() +
                               " alone: it is no longer the partial file of an interrupted save"));
    } else if (std::string(c.name) == "nothing") {
      EXPECT_TRUE(log.contains("Removed the partial file of an interrupted save: " + partial.string()));
    }
  }
}

// A save under way (here in this process, in another one alike) holds its
// record: a sweep, from this process or a second start, leaves it be.
TEST(PartialSavesTest, ASaveUnderWayIsLeftAlone) {
  ScopedTempDir dir;
  const PartialSaves records(dir.path() / "records");
  const fs::path target = dir.path() / "Documents" / "report.txt";
  DownloadOp op(target.string(), &records);
  ASSERT_TRUE(op.isOK());
  ASSERT_TRUE(op.write("aGVs"));
  EXPECT_EQ(records.sweep(), 0u);
  EXPECT_EQ(inADyingProcess([&] { return std::to_string(records.sweep()); }), "0");
  EXPECT_TRUE(fs::exists(*op.tempPath()));
  EXPECT_EQ(namesIn(records.folder()).size(), 1u);
  ASSERT_TRUE(op.write("bG8="));
  ASSERT_TRUE(op.complete());
  EXPECT_EQ(test::readFile(target), "hello");
  EXPECT_EQ(namesIn(records.folder()), std::vector<std::string>{});  // a finished save keeps no record
  EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"report.txt"});
}

// A process that died between putting the partial file on record and
// writing down its inode: only an empty regular file of ours, the way it was
// made, goes; anything else at that name stays.
TEST(PartialSavesTest, ARecordWithoutItsInodeRemovesOnlyAnEmptyFile) {
  ScopedTempDir dir;
  static const struct {
    const char* name;
    const char* contents;  // none: a symbolic link to the victim
    bool stays;
  } kCases[] = {
      {"empty", "", false},
      {"written", "someone's text", true},
      {"link", nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const PartialSaves records(dir.path() / c.name / "records");
    const fs::path folder = dir.path() / c.name / "Documents";
    fs::create_directories(folder);
    test::writeFile(folder / "victim.txt", "the user's");
    const fs::path partial = folder / "0A1B.qvldnld";
    inADyingProcess([&] {
      return std::string(records.record(partial.string(), "0A1B").release() != nullptr ? "recorded" : "");
    });
    ASSERT_EQ(namesIn(records.folder()).size(), 1u);
    if (c.contents != nullptr) {
      test::writeFile(partial, c.contents);
    } else {
      fs::create_symlink(folder / "victim.txt", partial);
    }
    records.sweep();
    EXPECT_EQ(fs::exists(fs::symlink_status(partial)), c.stays);
    EXPECT_EQ(test::readFile(folder / "victim.txt"), "the user's");
    EXPECT_EQ(namesIn(records.folder()), std::vector<std::string>{});
  }
}

// Records name partial files only; one that names any other file (a record
// written by someone else into our folder) removes nothing.
TEST(PartialSavesTest, ARecordNamesOnlyAPartialFile) {
  ScopedTempDir dir;
  const PartialSaves records(dir.path() / "records");
  const fs::path precious = dir.path() / "precious.txt";
  test::writeFile(precious, "");
  inADyingProcess([&] { return std::string(records.record(precious.string(), "X").release() ? "y" : "n"); });
  records.sweep();
  EXPECT_TRUE(fs::exists(precious));
}

// The ledger sweeps its records folder before its first operation.
TEST(PartialSavesTest, TheLedgerSweepsWhenItStarts) {
  ScopedTempDir dir;
  const fs::path recordsFolder = dir.path() / "records";
  const fs::path partial = deadSave(PartialSaves(recordsFolder), dir.path() / "Documents" / "a.bin");
  ASSERT_TRUE(fs::exists(partial));
  SaveGrants ledger({}, {}, recordsFolder);
  ledger.sync();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(namesIn(recordsFolder), std::vector<std::string>{});
}

}  // namespace
}  // namespace veltrix
