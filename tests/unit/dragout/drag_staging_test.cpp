// A drag's staged copies: every file whole under a safe name inside the
// drag's own folder, whatever the page named it; a failed download leaves
// nothing behind; the folder goes with the staging, unless it was handed to
// a target and a process still reads from it.
#include "dragout/drag_staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "dragout/growing_file.h"
#include "foundation/main_thread.h"
#include "foundation/temp_sweep.h"
#include "http/worker_threads.h"
#include "support/test_support.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace veltrix::dragout {
namespace {

namespace fs = std::filesystem;

ClipboardItem file(std::string name, std::optional<std::string> url) {
  ClipboardItem item;
  item.name = std::move(name);
  item.downloadUrl = std::move(url);
  item.address = "https://cloud/";
  return item;
}

class DragStagingTest : public ::testing::Test {
 protected:
  DragStagingTest() {
    markMainThread();
    client.serve("https://cloud/a", {200, "alpha"});
    client.serve("https://cloud/b", {200, std::string("\0b\xff", 3)});
    client.serve("https://cloud/missing", {404, ""});
  }

  std::shared_ptr<DragStaging> stage(std::vector<ClipboardItem> files) {
    DragStaging::Options options;
    options.parent = dir.path();
    options.client = &client;
    options.settled = [this] { ++settledCalls; };
    auto staging = DragStaging::start(std::move(files), {{"https://cloud/", "token"}}, options);
    EXPECT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }));
    return staging;
  }

  // Every regular file under the temporary folder, hidden ones included.
  std::vector<fs::path> allFiles() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    return out;
  }

  test::ScopedTempDir dir;
  test::FakeHttpClient client;
  int settledCalls = 0;
};

TEST_F(DragStagingTest, StagesEachFileWholeUnderASafeName) {
  auto staging = stage({file("Folder/report.txt", "https://cloud/a"), file("report.txt", "https://cloud/b"),
                        file("../../escape.txt", "https://cloud/a"), file("/etc/passwd", "https://cloud/a"),
                        file("..", "https://cloud/a"), file("empty.doc", std::nullopt)});
  EXPECT_EQ(settledCalls, 1);
  EXPECT_EQ(staging->failures(), 0u);
  const auto arrived = staging->arrived();
  ASSERT_EQ(arrived.size(), 6u);
  static const char* const kNames[] = {"report.txt", "report.txt", "escape.txt", "passwd", "file.bin", "empty.doc"};
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(arrived[i].filename(), kNames[i]);
    EXPECT_EQ(arrived[i].parent_path().parent_path(), staging->folder());
    struct stat st {};
    ASSERT_EQ(stat(arrived[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "no staged file is executable";
  }
  // Two items of one name stay two files.
  EXPECT_EQ(test::readFile(arrived[0]), "alpha");
  EXPECT_EQ(test::readFile(arrived[1]), std::string("\0b\xff", 3));
  EXPECT_EQ(test::readFile(arrived[5]), "");
  EXPECT_EQ(allFiles().size(), 6u);
  EXPECT_EQ(staging->folder().filename().string().rfind("quorvale-drag-", 0), 0u);
  // The token went with the request of its address.
  for (const auto& request : client.requests()) EXPECT_EQ(request.bearerToken, std::optional<std::string>("token"));
}

TEST_F(DragStagingTest, FailedDownloadLeavesNoFileAndTheFolderGoesWithTheStaging) {
  auto staging = stage({file("gone.txt", "https://cloud/missing"), file("bad.txt", "ftp://cloud/a"),
                        file("fine.txt", "https://cloud/a")});
  EXPECT_EQ(staging->failures(), 2u);
  ASSERT_EQ(staging->arrived().size(), 1u);
  EXPECT_EQ(staging->arrived()[0].filename(), "fine.txt");
  EXPECT_EQ(allFiles(), staging->arrived());
  const fs::path folder = staging->folder();
  staging.reset();
  // The last download's thread may hold the staging a moment longer.
  EXPECT_TRUE(test::waitFor([&] { return !fs::exists(folder); }));
}

// Staging folders that earlier runs left behind (a crash, a target that
// still read) go when a new drag stages; a recent one may still be in use,
// and other programs' folders share the parent.
TEST_F(DragStagingTest, SweepsStaleStagingFoldersBeforeStaging) {
  const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(48);
  const fs::path old = dir.path() / "quorvale-drag-OLD";
  const fs::path recent = dir.path() / "quorvale-drag-RECENT";
  const fs::path foreign = dir.path() / "someone-else-OLD";
  for (const auto& folder : {old, recent, foreign}) fs::create_directories(folder);
  fs::last_write_time(old, stale);
  fs::last_write_time(foreign, stale);

  DragStaging::Options options;
  options.parent = dir.path();
  options.client = &client;
  options.sweep = std::make_shared<TempSweep>([] { return std::chrono::system_clock::now(); },
                                              [](std::function<void()> work) { work(); });
  auto staging = DragStaging::start({file("a.txt", "https://cloud/a")}, {}, options);
  ASSERT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(staging->folder()));
}

TEST_F(DragStagingTest, AFileLargerThanTheLimitFailsAndLeavesNothing) {
  DragStaging::Options options;
  options.parent = dir.path();
  options.client = &client;
  options.maxFileBytes = 4;
  auto staging = DragStaging::start({file("big.txt", "https://cloud/a"), file("small.bin", "https://cloud/b")}, {},
                                    options);
  ASSERT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }));
  EXPECT_EQ(staging->failures(), 1u);
  EXPECT_EQ(allFiles(), staging->arrived());
  ASSERT_EQ(staging->arrived().size(), 1u);
  EXPECT_EQ(staging->arrived()[0].filename(), "small.bin");
}

TEST_F(DragStagingTest, WithoutATemporaryFolderEveryFileFails) {
  DragStaging::Options options;
  options.client = &client;
  auto staging = DragStaging::start({file("a.txt", "https://cloud/a")}, {}, options);
  EXPECT_TRUE(staging->settled());
  EXPECT_EQ(staging->failures(), 1u);
  EXPECT_TRUE(staging->arrived().empty());
  EXPECT_TRUE(client.requests().empty());
}

TEST_F(DragStagingTest, TheFilesToComeAreKnownBeforeTheyArrive) {
  auto staging = stage({file("a.txt", "https://cloud/a"), file("gone.txt", "https://cloud/missing"),
                        file("b.txt", "https://cloud/b")});
  // Once settled: the arrived ones, the failed one left out.
  EXPECT_EQ(staging->expected(), staging->arrived());
  ASSERT_EQ(staging->expected().size(), 2u);
  EXPECT_EQ(staging->expected()[1].filename(), "b.txt");
}

// With blocking threads, the drag's disk work (its folder, the empty files,
// the downloads' start, the folder's removal) runs there as one job, never
// on the main thread, which only learns the outcome; a cancel that comes
// before that job ran still ends every file.
TEST_F(DragStagingTest, TheDiskWorkRunsAsOneJobOnTheBlockingThreads) {
  static const struct {
    const char* name;
    bool cancelFirst;
  } kCases[] = {{"staged", false}, {"cancelled before the job ran", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context blocking;
    DragStaging::Options options;
    options.parent = dir.path();
    options.client = &client;
    options.blocking = blocking.get_executor();
    options.settled = [this] { ++settledCalls; };
    const std::size_t requestsBefore = client.requests().size();
    auto staging = DragStaging::start({file("a.txt", "https://cloud/a"), file("empty.doc", std::nullopt),
                                       file("gone.txt", "https://cloud/missing")},
                                      {}, options);
    if (c.cancelFirst) staging->cancel();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the main thread made the folder";
    EXPECT_EQ(client.requests().size(), requestsBefore);
    EXPECT_FALSE(staging->settled());
    EXPECT_TRUE(staging->expected().empty());

    std::size_t jobs = 0;
    std::thread([&] { jobs = blocking.run(); }).join();
    EXPECT_EQ(jobs, 1u) << "one hop for the whole drag";
    ASSERT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }));
    const fs::path folder = staging->folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::is_directory(folder));
    if (c.cancelFirst) {
      EXPECT_EQ(staging->failures(), 3u);
      EXPECT_TRUE(staging->arrived().empty());
      EXPECT_EQ(client.requests().size(), requestsBefore);
    } else {
      EXPECT_EQ(staging->failures(), 1u);
      ASSERT_EQ(staging->arrived().size(), 2u);
      EXPECT_EQ(test::readFile(staging->arrived()[0]), "alpha");
      EXPECT_EQ(test::readFile(staging->arrived()[1]), "");
      EXPECT_EQ(staging->expected(), staging->arrived());
    }
    // The failed file left nothing; what arrived is all there is.
    EXPECT_EQ(allFiles(), staging->arrived());

    // The removal too waits for the blocking threads.
    staging.reset();
    EXPECT_TRUE(fs::exists(folder));
    blocking.restart();
    auto guard = boost::asio::make_work_guard(blocking);
    std::thread runner([&] { blocking.run(); });
    EXPECT_TRUE(test::waitFor([&] { return !fs::exists(folder); }));
    guard.reset();
    runner.join();
  }
  EXPECT_EQ(settledCalls, 2);
}

// A folder that cannot be made fails every file, through the blocking
// threads as on the calling one, and leaves nothing behind.
TEST_F(DragStagingTest, AFolderThatCannotBeMadeFailsEveryFile) {
  test::writeFile(dir.path() / "not-a-folder", "x");
  WorkerThreads threads("staging", 2);
  static const struct {
    const char* name;
    bool blocking;
  } kCases[] = {{"on the calling thread", false}, {"on the blocking threads", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DragStaging::Options options;
    options.findParent = [this] { return std::optional<fs::path>(dir.path() / "not-a-folder"); };
    options.client = &client;
    options.streams = true;
    if (c.blocking) options.blocking = threads.executor();
    auto staging = DragStaging::start({file("a.txt", "https://cloud/a"), file("empty.doc", std::nullopt)}, {},
                                      options);
    ASSERT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }));
    EXPECT_EQ(staging->failures(), 2u);
    EXPECT_TRUE(staging->folder().empty());
    EXPECT_TRUE(staging->expected().empty());
    for (const auto& stream : staging->streams()) EXPECT_TRUE(stream.content->hasFailed());
  }
  EXPECT_EQ(allFiles(), std::vector<fs::path>{dir.path() / "not-a-folder"});
}

// A process other than this one, holding `path` open until it is ended.
class ScopedReader {
 public:
  explicit ScopedReader(const fs::path& path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path.c_str(), O_RDONLY);
      char byte = fd >= 0 ? '1' : '0';
      (void)!write(ready[1], &byte, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    close(ready[0]);
  }
  ~ScopedReader() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ScopedReader(const ScopedReader&) = delete;
  ScopedReader& operator=(const ScopedReader&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST_F(DragStagingTest, AStagingLetGoWhileATargetReadsItStaysForTheSweep) {
  static const struct {
    const char* name;
    bool keepWhileOpen;
    bool readerOpen;
    bool stays;
  } kCases[] = {
      {"handed over, still read", true, true, true},
      {"handed over, read and closed", true, false, false},
      {"never handed over, still read", false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto staging = stage({file("a.txt", "https://cloud/a"), file("b.txt", "https://cloud/b")});
    ASSERT_EQ(staging->arrived().size(), 2u);
    const fs::path folder = staging->folder();
    std::optional<ScopedReader> reader;
    if (c.readerOpen) reader.emplace(staging->arrived()[1]);
    EXPECT_EQ(anyFileOpenUnder(folder), c.readerOpen);
    if (c.keepWhileOpen) staging->keepWhileOpen();
    staging.reset();
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(folder) == c.stays; }));
    if (c.stays) {
      EXPECT_EQ(test::readFile(folder / "1" / "b.txt"), std::string("\0b\xff", 3));
    }
    reader.reset();
    fs::remove_all(folder);
  }
  // A folder whose name merely begins like the staged one's is not it.
  const fs::path other = dir.path() / "quorvale-drag-X";
  fs::create_directories(other.string() + "Y");
  test::writeFile(other.string() + "Y/c.txt", "c");
  ScopedReader reader(other.string() + "Y/c.txt");
  EXPECT_FALSE(anyFileOpenUnder(other));
  EXPECT_TRUE(anyFileOpenUnder(other.string() + "Y"));
}

}  // namespace
}  // namespace veltrix::dragout
