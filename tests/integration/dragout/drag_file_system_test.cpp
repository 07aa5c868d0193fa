// The drag file system, mounted for real: a file shows at once with its name
// and size, a read never returns bytes that have not arrived nor an end
// before the download ended, a failed download fails the reader instead of
// leaving it a short file, names from the page stay inside their folder,
// nobody but this user gets in, and the mount goes with its process, also
// when that process is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "dragout/drag_file_system.h"
#include "dragout/growing_file.h"
#include "support/test_support.h"

namespace veltrix::dragout {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mount point a process of id `pid` made in `folder`, named after the
// process's id and start time.
fs::path mountOf(const fs::path& folder, pid_t pid) {
  const std::string prefix = "quorvale-dropfs-" + std::to_string(pid) + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
  }
  return folder / (prefix + "missing");
}

// All that `path` holds, read until the end; errno on a failed read.
struct ReadResult {
  std::string bytes;
  int error = 0;
};
ReadResult readAll(const fs::path& path, std::size_t step = 4096) {
  ReadResult result;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return {"", errno};
  std::string buffer(step, '\0');
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), step);
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    result.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return result;
}

class DragFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fileSystem = makeFuseDragFileSystem([this] { return std::optional<fs::path>(dir.path()); });
    if (!fileSystem->available()) {
      GTEST_SKIP() << "FUSE cannot be mounted here (no /dev/fuse, no fusermount3, or no right to mount)";
    }
  }

  // A file whose download has begun into a partial file of the test's.
  struct Download {
    fs::path partial;
    std::shared_ptr<GrowingFile> file;
    void append(const std::string& bytes, std::uint64_t total) {
      std::ofstream(partial, std::ios::app | std::ios::binary) << bytes;
      file->written(total);
    }
  };
  Download begin(const std::string& tag, std::optional<std::uint64_t> length, std::uint64_t pageSize = 0) {
    Download download{dir.path() / ("." + tag + ".part"), std::make_shared<GrowingFile>(pageSize)};
    test::writeFile(download.partial, "");
    download.file->started(download.partial, length);
    return download;
  }

  DragFileSystem::Published publish(std::vector<DragFileSystem::File> files, std::function<void()> readToEnd = {}) {
    auto published = fileSystem->publish(std::move(files), std::move(readToEnd));
    EXPECT_TRUE(published.has_value());
    return published.value_or(DragFileSystem::Published{});
  }

  test::ScopedTempDir dir;
  std::shared_ptr<DragFileSystem> fileSystem;
};

TEST_F(DragFileSystemTest, FilesShowAtOnceWithTheirNamesSizesAndModes) {
  auto announced = begin("a", 1000);
  auto fromPage = std::make_shared<GrowingFile>(77);
  const auto published = publish({{"report.pdf", announced.file}, {"report.pdf", fromPage}});
  ASSERT_EQ(published.paths.size(), 2u);
  // Two files of one name stay two.
  EXPECT_NE(published.paths[0], published.paths[1]);
  static const struct {
    std::size_t index;
    std::uint64_t size;
  } kCases[] = {{0, 1000}, {1, 77}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    struct stat st {};
    ASSERT_EQ(stat(published.paths[c.index].c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(published.paths[c.index].filename(), "report.pdf");
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.size);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0111, 0u) << "nothing on it runs";
    EXPECT_EQ(st.st_uid, getuid());
  }
  // The mount and its folders: the user's own, read-only.
  const fs::path mount = published.paths[0].parent_path().parent_path().parent_path();
  EXPECT_EQ(mount.parent_path(), dir.path());
  EXPECT_TRUE(test::isMountPoint(mount));
  for (const auto& folder : {mount, published.paths[0].parent_path()}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u) << folder;
  }
  EXPECT_EQ(open(published.paths[0].c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(open((published.paths[0].parent_path() / "new").c_str(), O_CREAT | O_WRONLY, 0600), -1);
  EXPECT_EQ(unlink(published.paths[0].c_str()), -1);
}

TEST_F(DragFileSystemTest, ASizeNobodyKnowsYetIsWaitedFor) {
  auto file = std::make_shared<GrowingFile>(0);
  const auto published = publish({{"later.bin", file}});
  auto size = std::async(std::launch::async, [&] {
    struct stat st {};
    return stat(published.paths[0].c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -errno;
  });
  // The answer begins, announcing its length.
  const fs::path partial = dir.path() / ".later.part";
  test::writeFile(partial, "");
  file->started(partial, 123456);
  ASSERT_EQ(size.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(size.get(), 123456);
}

TEST_F(DragFileSystemTest, ReadsWaitForTheBytesAndTheEnd) {
  // Chunks written while the reader reads, in steps that do not match its
  // own; a read that did not wait would end the copy early or short.
  static const struct {
    const char* name;
    std::optional<std::uint64_t> length;
    std::size_t readStep;
  } kCases[] = {{"announced length", 300'000, 65536}, {"no length", std::nullopt, 4096}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto download = begin(c.name, c.length);
    const auto published = publish({{"stream.bin", download.file}});
    auto reader = std::async(std::launch::async, [&] { return readAll(published.paths[0], c.readStep); });
    std::string expected;
    for (int i = 0; expected.size() < 300'000; ++i) {
      std::string chunk(7'919, static_cast<char>('a' + i % 26));
      chunk = chunk.substr(0, std::min<std::size_t>(chunk.size(), 300'000 - expected.size()));
      expected += chunk;
      download.append(chunk, expected.size());
    }
    EXPECT_NE(reader.wait_for(0s), std::future_status::ready) << "the end came before the download ended";
    download.file->arrived(download.partial);
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    const auto result = reader.get();
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(result.bytes == expected) << result.bytes.size() << " bytes of " << expected.size();
  }
}

TEST_F(DragFileSystemTest, AFailedDownloadFailsTheReaderWithEIO) {
  static const struct {
    const char* name;
    std::size_t before;  // bytes written before the failure
  } kCases[] = {{"before any byte", 0}, {"mid-copy", 100'000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto download = begin(c.name, 200'000);
    const auto published = publish({{"broken.bin", download.file}});
    auto reader = std::async(std::launch::async, [&] { return readAll(published.paths[0]); });
    download.append(std::string(c.before, 'x'), c.before);
    download.file->failed();
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    const auto result = reader.get();
    EXPECT_EQ(result.error, EIO);
    EXPECT_LE(result.bytes.size(), c.before);
  }
}

TEST_F(DragFileSystemTest, NamesFromThePageStayInsideTheirFolder) {
  auto file = std::make_shared<GrowingFile>(0);
  test::writeFile(dir.path() / "whole", "x");
  file->arrived(dir.path() / "whole");
  const std::string kNames[] = {"../../escape", "..", ".", "", "a/b", std::string(300, 'n')};
  std::vector<DragFileSystem::File> files;
  for (const auto& name : kNames) files.push_back({name, file});
  const auto published = publish(std::move(files));
  ASSERT_EQ(published.paths.size(), std::size(kNames));
  for (std::size_t i = 0; i < published.paths.size(); ++i) {
    SCOPED_TRACE(kNames[i].substr(0, 20));
    EXPECT_EQ(published.paths[i].filename(), "file.bin");
    EXPECT_EQ(readAll(published.paths[i]).bytes, "x");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
}

TEST_F(DragFileSystemTest, EntriesGoOnceReadToTheEndOrWithdrawn) {
  auto readToEndCalls = std::make_shared<std::atomic<int>>(0);
  auto whole = std::make_shared<GrowingFile>(0);
  test::writeFile(dir.path() / "whole", "whole bytes");
  whole->arrived(dir.path() / "whole");
  const auto read = publish({{"read.txt", whole}}, [readToEndCalls] { ++*readToEndCalls; });
  EXPECT_EQ(readAll(read.paths[0]).bytes, "whole bytes");
  EXPECT_TRUE(test::waitFor([&] { return !fs::exists(read.paths[0]); }));
  EXPECT_FALSE(fs::exists(read.paths[0].parent_path().parent_path())) << "the drag's folder goes with its files";
  EXPECT_EQ(readToEndCalls->load(), 1);

  const auto withdrawn = publish({{"unread.txt", whole}});
  ASSERT_TRUE(fs::exists(withdrawn.paths[0]));
  fileSystem->withdraw(withdrawn.id);
  EXPECT_FALSE(fs::exists(withdrawn.paths[0]));
}

TEST_F(DragFileSystemTest, NoOtherUserGetsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto whole = std::make_shared<GrowingFile>(0);
  test::writeFile(dir.path() / "whole", "secret");
  whole->arrived(dir.path() / "whole");
  const auto published = publish({{"secret.txt", whole}});
  // The temporary folder itself is open to all here: only the mount's own
  // rules keep the other user out.
  fs::permissions(dir.path(), fs::perms::all);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = open(published.paths[0].c_str(), O_RDONLY);
    struct stat st {};
    const bool listed = stat(published.paths[0].parent_path().parent_path().parent_path().c_str(), &st) == 0 &&
                        S_ISDIR(st.st_mode) && opendir(published.paths[0].parent_path().c_str()) != nullptr;
    _exit(fd >= 0 || listed ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user read or listed the files";
}

TEST_F(DragFileSystemTest, TheMountGoesWithItsProcessAlsoWhenKilled) {
  const fs::path ours = mountOf(dir.path(), getpid());
  ASSERT_TRUE(test::isMountPoint(ours));
  fileSystem.reset();
  EXPECT_FALSE(test::isMountPoint(ours));
  EXPECT_FALSE(fs::exists(ours));

  // A process killed while its mount holds a file open for a reader.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    auto mine = makeFuseDragFileSystem([this] { return std::optional<fs::path>(dir.path()); });
    auto file = std::make_shared<GrowingFile>(10);
    const bool ok = mine->available() && mine->publish({{"held.bin", file}}, {});
    (void)!write(ready[1], ok ? "1" : "0", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, '1');
  const fs::path theirs = mountOf(dir.path(), child);
  ASSERT_TRUE(test::isMountPoint(theirs));
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // Taken away by fusermount3's watch, or else by the next mount here.
  auto next = makeFuseDragFileSystem([this] { return std::optional<fs::path>(dir.path()); });
  ASSERT_TRUE(next->available());
  EXPECT_TRUE(test::waitFor([&] { return !test::isMountPoint(theirs) && !fs::exists(theirs); }, 20s));
}

}  // namespace
}  // namespace veltrix::dragout
