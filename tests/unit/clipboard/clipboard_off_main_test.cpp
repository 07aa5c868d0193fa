// A clipboard write makes its folder, its files and their removal off the
// main thread, whatever becomes of it, and a disk that hangs holds up the
// write, never the main loop.
#include <gtest/gtest.h>

#include <set>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "clipboard_fakes.h"
#include "file_call_recorder.h"
#include "http/worker_threads.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;

class ClipboardWriteOffMainTest : public ::testing::Test {
 protected:
  ClipboardWriteOffMainTest() {
    markMainThread();
    ClipboardStore::Options options;
    options.tempFolder = [this]() -> std::optional<fs::path> { return dir.path(); };
    options.emit = [](const std::string&, const json&) {};
    options.blocking = blocking.executor();
    store = std::make_shared<ClipboardStore>(clipboard, options);
    for (int i = 0; i < 40; ++i) {
      client.serve("https://cloud/" + std::to_string(i), {200, "file " + std::to_string(i)});
    }
    client.serve("https://cloud/404", {404, ""});
    client.serve("https://cloud/big", {200, std::string(4096, 'x')});
  }

  std::optional<WriteOutcome> write(const json& items, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                    ClipboardWriter::Limits limits = {}) {
    auto payload = ClipboardWritePayload::fromJson({{"items", items}});
    EXPECT_TRUE(payload) << items;
    std::optional<WriteOutcome> outcome;
    ClipboardWriter::write(*payload, store, client, [&](WriteOutcome o) { outcome = std::move(o); }, limits);
    test::pumpMainUntil([&] { return outcome.has_value(); }, timeout);
    return outcome;
  }

  // Every file and folder in the temporary folder, relative to the write's
  // own folder.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& write : fs::directory_iterator(dir.path())) {
      for (const auto& entry : fs::recursive_directory_iterator(write.path())) {
        out.insert(fs::relative(entry.path(), write.path()).generic_string());
      }
    }
    return out;
  }

  // The names offered on the clipboard, in order.
  std::vector<std::string> offered() const {
    std::vector<std::string> out;
    for (const auto& path : formats::filePathsFromUriList(clipboard->bytesOf("text/uri-list").value_or(""))) {
      out.push_back(path.filename().string());
    }
    return out;
  }

  test::ScopedTempDir dir;
  WorkerThreads blocking{"test blocking", 2};
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<ClipboardStore> store;
  test::FakeHttpClient client;
};

json file(const std::string& name, const std::string& url) {
  return {{"kind", "file"}, {"name", name}, {"size", 1}, {"downloadUrl", "https://cloud/" + url}};
}

TEST_F(ClipboardWriteOffMainTest, TheMainThreadTouchesNoneOfTheWritesFiles) {
  // 36 files, the 404s in the middle of the batch, the last "twice" the one
  // that counts.
  json mixed = json::array({{{"kind", "folder"}, {"name", "Folder"}, {"size", 0}}});
  std::vector<std::string> order = {"Folder"};
  std::set<std::string> expected = {"Folder", "Folder/inner", "Gone"};
  for (int i = 0; i < 30; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    mixed.push_back(file(name, std::to_string(i)));
    order.push_back(name);
    expected.insert(name);
    if (i == 15) {
      mixed.push_back(file("missing", "404"));
      mixed.push_back(file("Gone/missing", "404"));
      mixed.push_back(file("Folder/inner", "30"));
      mixed.push_back(file("twice", "31"));
      mixed.push_back({{"kind", "file"}, {"name", "empty"}, {"size", 0}});
      order.insert(order.end(), {"twice", "empty"});
      expected.insert({"twice", "empty"});
    }
  }
  mixed.push_back({{"kind", "folder"}, {"name", "Gone"}, {"size", 0}});
  order.push_back("Gone");
  mixed.push_back(file("twice", "32"));

  static const struct {
    const char* name;
    int items;  // 0: the mixed batch
    long code;  // 0: success
    ClipboardWriter::Limits limits;
  } kCases[] = {
      {"a mixed batch with failures mid-way", 0, 0, {}},
      {"every file fails", 1, 500, {}},
      {"a folder where a file arrived", 2, ENOTDIR, {}},
      {"over the byte limit", 3, 413, {10'000, 6000}},
  };
  const json payloads[] = {
      mixed,
      json::array({file("a", "404"), file("B/b", "404")}),
      json::array({file("a", "1"), file("b", "2"), {{"kind", "folder"}, {"name", "a/sub"}, {"size", 0}}}),
      json::array({file("a", "big"), file("b", "1"), file("c", "big")}),
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : fs::directory_iterator(dir.path())) fs::remove_all(folder);
    test::FileCallRecorder recorder(dir.path().string());
    auto outcome = write(payloads[c.items], std::chrono::seconds(30), c.limits);
    ASSERT_TRUE(outcome);
    const auto calls = recorder.calls();
    EXPECT_FALSE(calls.empty()) << "the recorder saw none of the write's file calls";
    for (const auto& call : calls) {
      EXPECT_FALSE(call.onMain) << call.function << " " << call.path << " on the main thread";
    }
    if (c.code == 0) {
      auto* result = std::get_if<WriteResult>(&*outcome);
      ASSERT_TRUE(result) << std::get<ClipboardError>(*outcome).description();
      EXPECT_EQ(result->failures, 2);
      EXPECT_EQ(offered(), order);
      // Nothing half-written: no partial file, no folder of a failed download.
      EXPECT_EQ(tree(), expected);
      const fs::path folder = fs::directory_iterator(dir.path())->path();
      EXPECT_EQ(test::readFile(folder / "twice"), "file 32");
      EXPECT_EQ(test::readFile(folder / "f115"), "file 15");
      EXPECT_EQ(test::readFile(folder / "Folder" / "inner"), "file 30");
    } else {
      auto* error = std::get_if<ClipboardError>(&*outcome);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code) << error->description();
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

TEST_F(ClipboardWriteOffMainTest, AHangingDiskHoldsUpTheWriteNotTheMainLoop) {
  std::optional<WriteOutcome> outcome;
  {
    test::FileCallRecorder recorder(dir.path().string());
    recorder.hold();
    auto payload = ClipboardWritePayload::fromJson({{"items", json::array({file("a", "1"), file("b", "2")})}});
    ASSERT_TRUE(payload);
    ClipboardWriter::write(*payload, store, client, [&](WriteOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(recorder.someoneWaits(std::chrono::seconds(30)));
    // The disk hangs; the main loop still runs what comes to it.
    bool ran = false;
    postToMain([&] { ran = true; });
    EXPECT_TRUE(test::pumpMainUntil([&] { return ran; }));
    EXPECT_FALSE(outcome);
    recorder.release();
    ASSERT_TRUE(test::pumpMainUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
    for (const auto& call : recorder.calls()) {
      EXPECT_FALSE(call.onMain) << call.function << " " << call.path << " on the main thread";
    }
  }
  auto* result = std::get_if<WriteResult>(&*outcome);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->failures, 0);
  EXPECT_EQ(offered(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace veltrix
