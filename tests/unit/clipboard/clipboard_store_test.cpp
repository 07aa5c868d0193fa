// The store announces each copied selection once and reports only the
// clipboard changes that we did not make ourselves.
#include "clipboard/clipboard_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "clipboard/clipboard_formats.h"
#include "clipboard_fakes.h"
#include "foundation/temp_sweep.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;

std::string validMarker() { return InternalClipboardMarker{"", ClipboardOperation::copy, {}, "ID"}.encode(); }

struct Event {
  std::string type;
  json payload;
};

class ClipboardStoreTest : public ::testing::Test {
 protected:
  ClipboardStoreTest() {
    markMainThread();
    clipboard->setForeign({{"text/plain", "present at launch"}});
    store = std::make_shared<ClipboardStore>(clipboard, options());
  }

  ClipboardStore::Options options() {
    ClipboardStore::Options options;
    options.tempFolder = [this]() -> std::optional<fs::path> { return dir.path(); };
    options.emit = [this](const std::string& type, const json& payload) {
      std::lock_guard lock(mutex);
      events.push_back({type, payload});
    };
    return options;
  }

  std::vector<Event> taken() {
    std::lock_guard lock(mutex);
    return events;
  }

  // Checks for a change and runs every main-thread step that queued.
  void tick() {
    store->checkForChange();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  test::ScopedTempDir dir;
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<ClipboardStore> store;
  std::mutex mutex;
  std::vector<Event> events;
};

TEST_F(ClipboardStoreTest, RegisteredWritesGetDistinctIds) {
  const auto a = store->registerWrite(ClipboardOperation::copy, {}, 1);
  const auto b = store->registerWrite(ClipboardOperation::copy, {}, 2);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
}

TEST_F(ClipboardStoreTest, ReportsOnlyChangesItDidNotRegister) {
  tick();
  EXPECT_TRUE(taken().empty()) << "content present at launch is never reported";

  // Our own write: registered at the count it will reach.
  store->registerWrite(ClipboardOperation::copy, {}, clipboard->changeCount() + 1);
  clipboard->write({{std::string(formats::kMarkerTarget), "{}"}});
  tick();
  EXPECT_TRUE(taken().empty());

  // Several foreign changes between two ticks make one event, describing
  // the clipboard as it is then.
  clipboard->setForeign({{"text/plain", "x"}});
  clipboard->setForeign({{std::string(formats::kUriList), "file:///etc/hostname\r\n"}});
  tick();
  tick();
  auto seen = taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "clipboard:changed");
  EXPECT_EQ(seen[0].payload, (json{{"origin", "external"}}));

  static const struct {
    std::vector<Clipboard::Target> content;
    const char* origin;
  } kCases[] = {
      {{{"text/plain", "words"}}, "none"},
      {{}, "none"},
      {{{std::string(formats::kGnomeCopiedFiles), "copy\nfile:///a"}}, "external"},
      {{{std::string(formats::kUriList), "https://only/remote\r\n"}}, "none"},
      // Another instance's write (another profile) carries our marker too.
      {{{std::string(formats::kMarkerTarget), validMarker()}, {std::string(formats::kUriList), "file:///a\r\n"}},
       "internal"},
      // An owner that answers every target with its own bytes.
      {{{std::string(formats::kMarkerTarget), "copy\nfile:///a"}, {std::string(formats::kUriList), "file:///a\r\n"}},
       "external"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.origin);
    clipboard->setForeign(c.content);
    tick();
    ASSERT_FALSE(taken().empty());
    EXPECT_EQ(taken().back().payload, (json{{"origin", c.origin}}));
  }
  EXPECT_EQ(taken().size(), 1u + std::size(kCases));
}

TEST_F(ClipboardStoreTest, AnnouncesACompletedCopyOnceWithEveryItem) {
  test::LogCapture log;
  std::vector<ClipboardItem> items = {
      {ClipboardItem::Kind::file, "a.txt", 3, "https://d/a", "https://a/a", "2024-01-01T00:00:00Z"},
      {ClipboardItem::Kind::folder, "B", 0, {}, {}, {}},
  };
  const auto id = store->registerWrite(ClipboardOperation::copy, items, 1);
  store->recordPrefetchCompleted(id);
  store->recordPrefetchCompleted(id);
  store->recordPrefetchCompleted("never-registered");
  auto seen = taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "paste:completed");
  EXPECT_EQ(seen[0].payload,
            (json{{"operation", "copy"},
                  {"items",
                   {{{"kind", "file"},
                     {"name", "a.txt"},
                     {"size", 3},
                     {"downloadUrl", "https://d/a"},
                     {"address", "https://a/a"},
                     {"modified", "2024-01-01T00:00:00Z"}},
                    {{"kind", "folder"}, {"name", "B"}, {"size", 0}}}}}));
  EXPECT_EQ(log.count("ClipboardStore: paste:completed [prefetch] (writeId=" + id + ")"), 1u);
}

TEST_F(ClipboardStoreTest, ACutIsNotAnnounced) {
  test::LogCapture log;
  const auto id = store->registerWrite(ClipboardOperation::cut, {}, 1);
  store->recordPrefetchCompleted(id);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(log.contains("paste:completed suppressed for cut"));
  EXPECT_TRUE(log.contains("\u2014 writeId=" + id));
}

TEST_F(ClipboardStoreTest, HandsOutFreshEmptyFolders) {
  const fs::path a = store->newTempDir();
  const fs::path b = store->newTempDir();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex("quorvale-clip-[0-9A-F-]{36}")));
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_TRUE(fs::is_empty(a));

  chmod(dir.path().c_str(), 0500);
  if (access(dir.path().c_str(), W_OK) == 0) {
    chmod(dir.path().c_str(), 0700);
    GTEST_SKIP() << "running as a user that writes anywhere";
  }
  EXPECT_THROW(store->newTempDir(), ClipboardError);
  chmod(dir.path().c_str(), 0700);
}

// The folders that earlier runs left behind go before a new one is made, and
// only the store's own old ones: a fresh one may still be in use, and other
// programs' folders share the parent.
TEST_F(ClipboardStoreTest, SweepsItsOwnStaleFoldersBeforeMakingOne) {
  const auto stale = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  const fs::path old = dir.path() / "quorvale-clip-OLD";
  const fs::path recent = dir.path() / "quorvale-clip-RECENT";
  const fs::path foreign = dir.path() / "someone-else-OLD";
  for (const auto& folder : {old, recent, foreign}) fs::create_directories(folder);
  fs::last_write_time(old, stale);
  fs::last_write_time(foreign, stale);

  int sweeps = 0;
  ClipboardStore::Options sweeping = options();
  sweeping.sweep = std::make_shared<TempSweep>([] { return std::chrono::system_clock::now(); },
                                               [&sweeps](std::function<void()> work) {
                                                 ++sweeps;
                                                 work();
                                               });
  ClipboardStore swept(clipboard, std::move(sweeping));
  swept.newTempDir();
  swept.newTempDir();

  EXPECT_EQ(sweeps, 1) << "once an hour, not at every folder";
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(foreign));
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Changes come from the clipboard's own notification: watching costs no
// thread and no timer, and a change is reported as soon as it is announced.
TEST_F(ClipboardStoreTest, ChangesArriveThroughTheClipboardsNotification) {
  const std::size_t threadsBefore = threadCount();
  store->startChangeObserver();
  store->startChangeObserver();
  EXPECT_EQ(threadCount(), threadsBefore) << "watching the clipboard needs no thread of its own";
  EXPECT_EQ(clipboard->listenerCount(), 1u);

  clipboard->setForeign({{"text/plain", "x"}});
  EXPECT_TRUE(test::pumpMainUntil([&] { return !taken().empty(); }));
  ASSERT_EQ(taken().size(), 1u);
  EXPECT_EQ(taken()[0].type, "clipboard:changed");
  EXPECT_EQ(taken()[0].payload, (json{{"origin", "none"}}));

  // A notification sent from another thread is reported too.
  std::thread([&] { clipboard->setForeign({{std::string(formats::kUriList), "file:///etc/hostname\r\n"}}); }).join();
  EXPECT_TRUE(test::pumpMainUntil([&] { return taken().size() == 2; }));
  EXPECT_EQ(taken().back().payload, (json{{"origin", "external"}}));

  // The store stops listening when it goes; a later change reaches nobody.
  store.reset();
  EXPECT_EQ(clipboard->listenerCount(), 0u);
  clipboard->setForeign({{"text/plain", "after"}});
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(taken().size(), 2u);
}

}  // namespace
}  // namespace veltrix
