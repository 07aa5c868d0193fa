// The save-grant ledger writes only granted pairs of page and path, never
// shows a half-written target, discards what an ended grant wrote and
// remembers completed save-as saves, whichever written form a path arrives in.
#include "documents/save_grants.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;

std::string base64Of(const std::string& bytes) {
  g_autofree char* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return text;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The ledger with each queued operation awaited, so a test reads like the
// page's sequence of calls.
class Ledger {
 public:
  std::optional<std::string> pathKey(const std::string& path) const { return grants.pathKey(path); }
  void issue(const void* page, const std::string& path, SaveKind kind) {
    grants.issue(page, path, kind);
    grants.sync();
  }
  bool write(const void* page, const std::string& path, const std::string& content) {
    return wait<bool>([&](auto done) { grants.write(page, path, content, done); });
  }
  std::optional<bool> notify(const void* page, const std::string& path, const std::string& status) {
    return wait<std::optional<bool>>([&](auto done) { grants.notify(page, path, status, done); });
  }
  std::vector<std::string> abandon(const void* page) {
    return wait<std::vector<std::string>>([&](auto done) { grants.abandon(page, done); });
  }
  std::optional<std::string> completedSave(const std::string& path) const { return grants.completedSave(path); }
  // Saves `path` as a save-as of `page` holding "x".
  bool save(const void* page, const std::string& path) {
    issue(page, path, SaveKind::saveAs);
    return write(page, path, "eA==") && notify(page, path, "complete") == true;
  }

  SaveGrants grants;

 private:
  template <class T, class Start>
  T wait(Start start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start(std::function<void(T)>([promise](T value) { promise->set_value(std::move(value)); }));
    return future.get();
  }
};

TEST(SaveGrantsTest, PathKeys) {
  Ledger ledger;
  static const struct {
    std::string path;
    std::optional<std::string> key;
  } kCases[] = {
      {"/a/b/../c/./d.txt", "/a/c/d.txt"},
      {"/a//b/", "/a/b"},
      {"/../x", "/x"},
      {"/", "/"},
      {"/caf\x65\xcc\x81.txt", "/caf\xc3\xa9.txt"},  // decomposed é becomes composed
      {"/caf\xc3\xa9.txt", "/caf\xc3\xa9.txt"},
      {"/bad\xff", std::nullopt},  // not UTF-8
      {"relative/x", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ledger.pathKey(c.path), c.key);
  }
}

TEST(SaveGrantsTest, ChunksArriveThroughATemporaryFileAndOneRename) {
  ScopedTempDir dir;
  test::LogCapture log;
  Ledger ledger;
  int pageA = 0, pageB = 0;
  const std::string target = (dir.path() / "sub" / "hello.txt").string();
  ledger.issue(&pageA, (dir.path() / "x" / ".." / "sub" / "hello.txt").string(), SaveKind::staged);

  EXPECT_FALSE(ledger.write(&pageB, target, "aGVs"));  // another page's grant
  EXPECT_TRUE(log.contains("Warning: writeFile refused: no save grant for " + target));
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));  // nothing made for the refused page
  EXPECT_TRUE(ledger.write(&pageA, target, "aGVs"));
  const auto names = namesIn(dir.path() / "sub");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
                                                    "\\.qvldnld")));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "sub" / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // never executable
  EXPECT_FALSE(fs::exists(target));

  EXPECT_TRUE(ledger.write(&pageA, target, "bG8="));
  for (const char* status : {"50%", "Complete", "progress"}) {
    EXPECT_EQ(ledger.notify(&pageA, target, status), std::nullopt) << status;  // the write goes on
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(ledger.notify(&pageA, target, "complete"), true);
  EXPECT_EQ(test::readFile(target), "hello");
  EXPECT_EQ(namesIn(dir.path() / "sub"), std::vector<std::string>{"hello.txt"});
  EXPECT_EQ(ledger.notify(&pageA, target, "complete"), std::nullopt);  // the grant has ended
  EXPECT_EQ(ledger.completedSave(target), std::nullopt);               // a staged download is no save
}

// A page that goes on after a chunk was refused, or sends "complete" anyway,
// must never get a file with a hole in it in place of the one that is there:
// the save ends without a file, the old one stays byte for byte, and the
// page hears false from every later chunk and from "complete".
TEST(SaveGrantsTest, ARefusedChunkMeansTheSaveCannotComplete) {
  ScopedTempDir dir;
  test::LogCapture log;
  int page = 0;
  static const struct {
    const char* name;
    const char* refused;  // the chunk sent second
  } kCases[] = {
      {"no padding", "bG8"},
      {"a line break", "bG8=\n"},
      {"a space", "bG8 ="},
      {"padding inside", "b=G8"},
      {"not base64 at all", "<script>"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    for (const SaveKind kind : {SaveKind::saveAs, SaveKind::staged}) {
      SCOPED_TRACE(std::string(c.name) + (kind == SaveKind::saveAs ? " save-as" : " staged"));
      Ledger ledger;
      const fs::path folder = dir.path() / c.name / (kind == SaveKind::saveAs ? "as" : "staged");
      const fs::path target = folder / "report.txt";
      test::writeFile(target, "the user's own report");
      ledger.issue(&page, target.string(), kind);
      EXPECT_TRUE(ledger.write(&page, target.string(), "aGVs"));
      EXPECT_FALSE(ledger.write(&page, target.string(), c.refused));
      // What was written is gone at once; later good chunks are refused too.
      EXPECT_EQ(namesIn(folder), std::vector<std::string>{"report.txt"});
      EXPECT_FALSE(ledger.write(&page, target.string(), "bG8="));
      EXPECT_EQ(namesIn(folder), std::vector<std::string>{"report.txt"});
      EXPECT_EQ(ledger.notify(&page, target.string(), "50%"), std::nullopt);
      EXPECT_EQ(ledger.notify(&page, target.string(), "complete"), false);
      EXPECT_EQ(test::readFile(target), "the user's own report");
      EXPECT_EQ(namesIn(folder), std::vector<std::string>{"report.txt"});
      EXPECT_EQ(ledger.completedSave(target.string()), std::nullopt);
      EXPECT_TRUE(log.contains("Error: Save of " + target.string() + " not completed: a chunk of it was refused"));
      // The grant has ended; a new one starts afresh.
      EXPECT_EQ(ledger.notify(&page, target.string(), "complete"), std::nullopt);
      EXPECT_TRUE(ledger.save(&page, target.string()));
      EXPECT_EQ(test::readFile(target), "x");
    }
  }
  // A save-as that never got a good chunk is not saved empty either.
  Ledger ledger;
  const fs::path target = dir.path() / "never.txt";
  test::writeFile(target, "kept");
  ledger.issue(&page, target.string(), SaveKind::saveAs);
  EXPECT_FALSE(ledger.write(&page, target.string(), "!!!!"));
  EXPECT_EQ(ledger.notify(&page, target.string(), "complete"), false);
  EXPECT_EQ(test::readFile(target), "kept");
}

// The disk fills up in the middle of a save; the page takes no notice, goes
// on sending chunks (which would fit again, as the refused save's bytes were
// given back) and sends "complete". The file it meant to replace stays whole.
// A small file system of its own, mounted in a mount namespace of this
// test's thread.
TEST(SaveGrantsTest, OnAFullDiskTheFileThereStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ScopedTempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      failure = std::string("no private tmpfs: ") + std::strerror(errno);
      return;
    }
    test::LogCapture log;
    Ledger ledger;
    int page = 0;
    const fs::path target = small / "kept.bin";
    std::string old(256 * 1024, '\0');
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7);
    test::writeFile(target, old);
    ledger.issue(&page, target.string(), SaveKind::saveAs);
    const std::string chunk = base64Of(std::string(192 * 1024, 'n'));
    int written = 0;
    while (written < 16 && ledger.write(&page, target.string(), chunk)) ++written;
    EXPECT_LT(written, 16) << "the file system never filled";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ledger.write(&page, target.string(), chunk));
    EXPECT_EQ(ledger.notify(&page, target.string(), "complete"), false);
    EXPECT_TRUE(test::readFile(target) == old) << "the file was replaced";
    EXPECT_EQ(namesIn(small), std::vector<std::string>{"kept.bin"});
    ::umount(small.c_str());
  }).join();
  if (!failure.empty()) FAIL() << failure;
}

// The page's protocol carries neither offsets nor a length, so the ledger
// checks what it can: the file it renames must still be the one it wrote,
// holding exactly the bytes it appended. The folder is the user's; another
// program may truncate, extend or replace the temporary file meanwhile.
TEST(SaveGrantsTest, ATemporaryFileChangedBehindTheLedgerIsNotPutInPlace) {
  ScopedTempDir dir;
  test::LogCapture log;
  int page = 0;
  static const struct {
    const char* name;
    void (*change)(const fs::path& temporary, const fs::path& folder);
    bool temporaryStays;  // the file at the temporary name is not ours to delete
  } kCases[] = {
      {"truncated", [](const fs::path& t, const fs::path&) { fs::resize_file(t, 2); }, false},
      {"extended", [](const fs::path& t, const fs::path&) { fs::resize_file(t, 1 << 20); }, false},
      {"replaced",
       [](const fs::path& t, const fs::path& f) {
         test::writeFile(f / "other", "hello");  // same length, another file
         fs::rename(f / "other", t);
       },
       true},
      {"a symbolic link",
       [](const fs::path& t, const fs::path& f) {
         test::writeFile(f / "elsewhere", "hello");
         fs::remove(t);
         fs::create_symlink(f / "elsewhere", t);
       },
       true},
      {"removed", [](const fs::path& t, const fs::path&) { fs::remove(t); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    const fs::path folder = dir.path() / c.name;
    const fs::path target = folder / "report.txt";
    test::writeFile(target, "old");
    ledger.issue(&page, target.string(), SaveKind::saveAs);
    ASSERT_TRUE(ledger.write(&page, target.string(), "aGVsbG8="));
    fs::path temporary;
    for (const auto& name : namesIn(folder)) {
      if (name.ends_with(".qvldnld")) temporary = folder / name;
    }
    ASSERT_FALSE(temporary.empty());
    c.change(temporary, folder);
    EXPECT_EQ(ledger.notify(&page, target.string(), "complete"), false);
    EXPECT_EQ(test::readFile(target), "old");
    EXPECT_EQ(fs::exists(fs::symlink_status(temporary)), c.temporaryStays);
    if (fs::exists(folder / "elsewhere")) {
      EXPECT_EQ(test::readFile(folder / "elsewhere"), "hello");
    }
    EXPECT_TRUE(log.contains("Error: Save of " + target.string() + " not completed: its temporary file "));
  }
}

// A chunk that comes after the save completed cannot reach the file in place.
TEST(SaveGrantsTest, AChunkAfterCompletionIsRefused) {
  ScopedTempDir dir;
  Ledger ledger;
  int page = 0;
  const fs::path target = dir.path() / "done.txt";
  ledger.issue(&page, target.string(), SaveKind::saveAs);
  ASSERT_TRUE(ledger.write(&page, target.string(), "aGVsbG8="));
  ASSERT_EQ(ledger.notify(&page, target.string(), "complete"), true);
  EXPECT_FALSE(ledger.write(&page, target.string(), "IHdvcmxk"));
  EXPECT_EQ(test::readFile(target), "hello");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"done.txt"});
}

TEST(SaveGrantsTest, EveryEndingWithoutCompletionLeavesNoFile) {
  ScopedTempDir dir;
  test::LogCapture log;
  int page = 0, other = 0;
  static const struct {
    const char* name;
    std::function<void(Ledger&, const void* page, const void* other, const std::string& path)> end;
    bool answeredFalse;
  } kCases[] = {
      {"cancel", [](Ledger& l, auto p, auto, auto& path) { EXPECT_EQ(l.notify(p, path, "cancel"), false); }},
      {"canceled", [](Ledger& l, auto p, auto, auto& path) { EXPECT_EQ(l.notify(p, path, "canceled"), false); }},
      {"failed", [](Ledger& l, auto p, auto, auto& path) { EXPECT_EQ(l.notify(p, path, "failed"), false); }},
      {"page gone",
       [](Ledger& l, auto p, auto, auto& path) { EXPECT_EQ(l.abandon(p), std::vector<std::string>{path}); }},
      {"granted again to another page",
       [](Ledger& l, auto p, auto o, auto& path) {
         l.issue(o, path, SaveKind::saveAs);
         EXPECT_FALSE(l.write(p, path, "AAAA"));  // the first page's grant is gone
       }},
      {"granted again to the same page", [](Ledger& l, auto p, auto, auto& path) { l.issue(p, path, SaveKind::staged); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    const std::string path = (dir.path() / c.name / "file.bin").string();
    ledger.issue(&page, path, SaveKind::staged);
    ASSERT_TRUE(ledger.write(&page, path, "AAAA"));
    c.end(ledger, &page, &other, path);
    EXPECT_TRUE(namesIn(dir.path() / c.name).empty());
  }
  EXPECT_EQ(log.count("Save of "), 1u);
  EXPECT_TRUE(log.contains("Warning: Save of " + (dir.path() / "page gone" / "file.bin").string() +
                           " abandoned: its page went away"));
}

TEST(SaveGrantsTest, CompletionWithoutChunks) {
  ScopedTempDir dir;
  Ledger ledger;
  int page = 0;
  const std::string staged = (dir.path() / "staged.bin").string();
  const std::string saveAs = (dir.path() / "empty.txt").string();
  test::writeFile(saveAs, "old contents");
  ledger.issue(&page, staged, SaveKind::staged);
  ledger.issue(&page, saveAs, SaveKind::saveAs);
  EXPECT_EQ(ledger.notify(&page, staged, "complete"), false);  // nothing arrived
  EXPECT_EQ(ledger.notify(&page, saveAs, "complete"), true);   // an empty file
  EXPECT_EQ(test::readFile(saveAs), "");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(ledger.completedSave(saveAs), saveAs);
  EXPECT_EQ(ledger.completedSave(staged), std::nullopt);
}

TEST(SaveGrantsTest, WrittenFormsOfOnePathMeetInOneGrant) {
  ScopedTempDir dir;
  Ledger ledger;
  int page = 0;
  fs::create_directories(dir.path() / "a");
  const std::string granted = (dir.path() / "a" / ".." / "b" / "caf\xc3\xa9.txt").string();       // composed
  const std::string sent = (dir.path() / "b" / "." / "cafe\xcc\x81.txt").string();                // decomposed
  ledger.issue(&page, granted, SaveKind::saveAs);
  EXPECT_TRUE(ledger.write(&page, sent, "aGk="));
  EXPECT_EQ(ledger.notify(&page, "/" + sent, "complete"), true);
  EXPECT_EQ(test::readFile(dir.path() / "b" / "caf\xc3\xa9.txt"), "hi");
  // The save is remembered under the written form it was granted with.
  EXPECT_EQ(ledger.completedSave(sent), granted);
}

TEST(SaveGrantsTest, NotAFullPathIsNeverGranted) {
  test::LogCapture log;
  Ledger ledger;
  int page = 0;
  ledger.issue(&page, "relative/x.txt", SaveKind::saveAs);
  EXPECT_TRUE(log.contains("Warning: No save grant for relative/x.txt: not a full path"));
  EXPECT_FALSE(ledger.write(&page, "relative/x.txt", "AAAA"));
  EXPECT_EQ(ledger.notify(&page, "relative/x.txt", "complete"), std::nullopt);
  EXPECT_TRUE(log.contains("Warning: notifyDownloadProgress ignored: no save grant for relative/x.txt"));
}

TEST(SaveGrantsTest, APageKeepsAtMost32IdleGrants) {
  ScopedTempDir dir;
  const auto path = [&](int i) { return (dir.path() / ("f" + std::to_string(i))).string(); };
  int page = 0, other = 0;
  {
    Ledger ledger;
    ledger.issue(&other, path(100), SaveKind::staged);
    for (int i = 0; i < 33; ++i) ledger.issue(&page, path(i), SaveKind::staged);
    EXPECT_FALSE(ledger.write(&page, path(0), "AAAA"));  // the oldest idle grant went
    EXPECT_TRUE(ledger.write(&page, path(1), "AAAA"));
    EXPECT_TRUE(ledger.write(&other, path(100), "AAAA"));  // another page's grants stay
    EXPECT_EQ(ledger.abandon(&page).size(), 32u);
  }
  {
    Ledger ledger;
    for (int i = 0; i < 32; ++i) {
      ledger.issue(&page, path(i), SaveKind::staged);
      ASSERT_TRUE(ledger.write(&page, path(i), "AAAA"));
    }
    ledger.issue(&page, path(32), SaveKind::staged);  // every older grant is writing
    EXPECT_TRUE(ledger.write(&page, path(0), "AAAA"));
    EXPECT_EQ(ledger.abandon(&page).size(), 33u);
  }
}

TEST(SaveGrantsTest, TheLast64SaveAsSavesAreRemembered) {
  ScopedTempDir dir;
  Ledger ledger;
  int page = 0;
  const auto path = [&](int i) { return (dir.path() / ("f" + std::to_string(i))).string(); };
  ASSERT_TRUE(ledger.save(&page, path(0)));
  ASSERT_TRUE(ledger.save(&page, path(0)));  // one entry, moved to the newest place
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(ledger.save(&page, path(i)));
  EXPECT_EQ(ledger.completedSave(path(0)), path(0));
  ASSERT_TRUE(ledger.save(&page, path(64)));
  EXPECT_EQ(ledger.completedSave(path(0)), std::nullopt);
  EXPECT_EQ(ledger.completedSave(path(1)), path(1));
  EXPECT_EQ(ledger.completedSave(path(64)), path(64));
  // A save-as granted but not completed is no save.
  ledger.issue(&page, path(65), SaveKind::saveAs);
  EXPECT_EQ(ledger.completedSave(path(65)), std::nullopt);
}

TEST(SaveGrantsTest, AReplacedFileKeepsItsPermissionBits) {
  ScopedTempDir dir;
  Ledger ledger;
  int page = 0;
  const fs::path target = dir.path() / "private.txt";
  test::writeFile(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(ledger.save(&page, target.string()));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::readFile(target), "x");
}

TEST(SaveGrantsTest, AFailedRenameLeavesTheTargetAsItWas) {
  ScopedTempDir dir;
  test::LogCapture log;
  Ledger ledger;
  int page = 0;
  const fs::path target = dir.path() / "taken";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  ledger.issue(&page, target.string(), SaveKind::saveAs);
  ASSERT_TRUE(ledger.write(&page, target.string(), "AAAA"));
  EXPECT_EQ(ledger.notify(&page, target.string(), "complete"), false);
  EXPECT_TRUE(log.contains("Error: Failed to move temporary file to final location: " + target.string() + " ("));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(namesIn(target), std::vector<std::string>{"inside"});
  EXPECT_EQ(ledger.completedSave(target.string()), std::nullopt);
}

// The first chunk is lost with the temporary file that could not be made:
// the save cannot complete, even once the folder can be written again.
TEST(SaveGrantsTest, AnUncreatableTemporaryFileEndsTheSave) {
  ScopedTempDir dir;
  test::LogCapture log;
  Ledger ledger;
  int page = 0;
  // A file stands where the target's folder belongs.
  test::writeFile(dir.path() / "later", "not a folder");
  const std::string target = (dir.path() / "later" / "x.bin").string();
  ledger.issue(&page, target, SaveKind::saveAs);
  EXPECT_FALSE(ledger.write(&page, target, "AAAA"));
  EXPECT_TRUE(log.contains("Error: Failed to create temporary file for download: " + target));
  fs::remove(dir.path() / "later");
  fs::create_directories(dir.path() / "later");
  EXPECT_FALSE(ledger.write(&page, target, "AAAA"));
  EXPECT_EQ(ledger.notify(&page, target, "complete"), false);
  EXPECT_EQ(namesIn(dir.path() / "later"), std::vector<std::string>{});
}

// Over the blocking threads it was given, the ledger does its file work
// there and nowhere else: the caller's thread only queues, and each answer
// is handed to `deliver` by the thread that ran the operation. A failure
// travels back as such, as on the ledger's own thread.
TEST(SaveGrantsTest, OverBlockingThreadsTheCallerOnlyQueues) {
  ScopedTempDir dir;
  boost::asio::io_context blocking;
  std::mutex mutex;
  std::vector<std::thread::id> deliveredOn;
  std::optional<SaveGrants> grants;
  grants.emplace(
      [&](std::function<void()> work) {
        {
          std::lock_guard lock(mutex);
          deliveredOn.push_back(std::this_thread::get_id());
        }
        work();
      },
      blocking.get_executor());
  int page = 0;
  const std::string target = (dir.path() / "later" / "x.bin").string();
  std::vector<std::optional<bool>> answers;
  auto record = [&](std::optional<bool> answer) {
    std::lock_guard lock(mutex);
    answers.push_back(answer);
  };
  // A file stands where the folder belongs: this chunk fails.
  test::writeFile(dir.path() / "later", "not a folder");
  grants->issue(&page, target, SaveKind::saveAs);
  grants->write(&page, target, "eA==", [&](bool written) { record(written); });
  grants->notify(&page, target, "progress", record);
  // Nothing has run on this thread: no answer, no file.
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"later"});

  std::thread::id runner;
  std::thread([&] {
    runner = std::this_thread::get_id();
    blocking.run();
  }).join();
  ASSERT_EQ(answers, (std::vector<std::optional<bool>>{false, std::nullopt}));

  fs::remove(dir.path() / "later");
  fs::create_directories(dir.path() / "later");
  grants->issue(&page, target, SaveKind::saveAs);
  grants->write(&page, target, "eA==", [&](bool written) { record(written); });
  grants->notify(&page, target, "complete", record);
  EXPECT_EQ(namesIn(dir.path() / "later"), std::vector<std::string>{});
  blocking.restart();
  std::thread([&] { blocking.run(); }).join();
  ASSERT_EQ(answers, (std::vector<std::optional<bool>>{false, std::nullopt, true, true}));
  EXPECT_EQ(test::readFile(target), "x");
  EXPECT_EQ(grants->completedSave(target), target);
  ASSERT_EQ(deliveredOn.size(), 4u);
  EXPECT_EQ(deliveredOn[0], runner);
  for (const auto& id : deliveredOn) EXPECT_NE(id, std::this_thread::get_id());
  // Its destruction waits for the queue: the threads run meanwhile.
  blocking.restart();
  auto guard = boost::asio::make_work_guard(blocking);
  std::thread finisher([&] { blocking.run(); });
  grants.reset();
  guard.reset();
  finisher.join();
}

// The page's calls are queued; a final status or an abandon that arrives
// while a chunk is being written waits for it and then discards everything.
TEST(SaveGrantsTest, AnAbandonRacingTheLastChunkLeavesNothingBehind) {
  ScopedTempDir dir;
  const std::string chunk(1 << 20, 'A');  // 768 KiB once decoded
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SaveGrants ledger;
    int page = 0;
    const std::string target = (dir.path() / ("r" + std::to_string(round)) / "big.bin").string();
    ledger.issue(&page, target, SaveKind::staged);
    std::promise<std::vector<std::string>> abandoned;
    ledger.write(&page, target, chunk, [](bool) {});
    std::thread racer([&] { ledger.abandon(&page, [&](auto paths) { abandoned.set_value(paths); }); });
    ledger.write(&page, target, chunk, [](bool) {});
    racer.join();
    ledger.notify(&page, target, "complete", [](std::optional<bool>) {});
    ledger.sync();
    EXPECT_EQ(abandoned.get_future().get().size(), 1u);
    // Whichever order the calls arrived in, no chunk file is left, and the
    // target exists only if the page completed it before it went away.
    for (const auto& name : namesIn(fs::path(target).parent_path())) EXPECT_EQ(name, "big.bin");
  }
}

}  // namespace
}  // namespace veltrix
