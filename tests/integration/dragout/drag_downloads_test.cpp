// A drag's downloads beside clipboard writes, through one real HTTP client
// against a cloud file host that holds its answers: a write never waits
// behind a drag's slow files, and a drag that is let go ends its downloads
// at once instead of leaving them to run, or to wait, for minutes.
#include <gtest/gtest.h>

#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "dragout/drag_staging.h"
#include "integration/clipboard/file_host.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FileHost;
using namespace std::chrono_literals;

constexpr int kSlowFiles = 20;

class DragDownloadsTest : public ::testing::Test {
 protected:
  DragDownloadsTest() : host(false) {
    markMainThread();
    client = net::HttpClient::create({});
    // The host's control requests go their own way, whatever the client
    // under test does with its queues.
    control = net::HttpClient::create({});
    ClipboardStore::Options storeOptions;
    storeOptions.tempFolder = [this]() -> std::optional<fs::path> { return dir.path() / "clipboard"; };
    storeOptions.emit = [](const std::string&, const json&) {};
    fs::create_directories(dir.path() / "clipboard");
    store = std::make_shared<ClipboardStore>(clipboard, storeOptions);
  }

  ~DragDownloadsTest() override {
    // Whatever a failed expectation left waiting answers now.
    try {
      host.control(*control, "/_control/release");
    } catch (...) {
    }
  }

  // A drag of kSlowFiles files that the host holds.
  std::shared_ptr<dragout::DragStaging> stageSlowFiles() {
    std::vector<ClipboardItem> files;
    for (int i = 0; i < kSlowFiles; ++i) {
      ClipboardItem item;
      item.name = "slow-" + std::to_string(i) + ".bin";
      item.downloadUrl = host.url("/held/" + item.name);
      files.push_back(item);
    }
    dragout::DragStaging::Options options;
    options.parent = dir.path();
    options.client = client.get();
    auto staging = dragout::DragStaging::start(std::move(files), {}, options);
    EXPECT_TRUE(test::waitFor([&] { return host.control(*control, "/_control/held").get<int>() >= 8; }, 30s))
        << "the host never saw the drag's requests";
    return staging;
  }

  test::ScopedTempDir dir;
  FileHost host;
  std::unique_ptr<net::HttpClient> client;
  std::unique_ptr<net::HttpClient> control;
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<ClipboardStore> store;
};

TEST_F(DragDownloadsTest, AClipboardWriteDoesNotWaitBehindADragsSlowFiles) {
  auto staging = stageSlowFiles();
  auto payload = ClipboardWritePayload::fromJson(
      {{"items", {{{"kind", "file"}, {"name", "quick.bin"}, {"size", 64}, {"downloadUrl", host.url("/open/quick.bin")}}}}});
  ASSERT_TRUE(payload);
  std::optional<WriteOutcome> outcome;
  ClipboardWriter::write(*payload, store, *client, [&](WriteOutcome o) { outcome = std::move(o); });
  // The drag's files stay held for as long as this takes.
  ASSERT_TRUE(test::pumpMainUntil([&] { return outcome.has_value(); }, 60s)) << "the write waited for the drag";
  EXPECT_FALSE(staging->settled());
  auto* result = std::get_if<WriteResult>(&*outcome);
  ASSERT_TRUE(result) << std::get<ClipboardError>(*outcome).description();
  EXPECT_EQ(result->files, 1);

  // Two drags do not wait for each other either: the second one's files
  // arrive while the first one's are held.
  std::vector<ClipboardItem> quick(1);
  quick[0].name = "second.bin";
  quick[0].downloadUrl = host.url("/open/second.bin");
  dragout::DragStaging::Options options;
  options.parent = dir.path();
  options.client = client.get();
  auto second = dragout::DragStaging::start(quick, {}, options);
  ASSERT_TRUE(test::pumpMainUntil([&] { return second->settled(); }, 60s));
  ASSERT_EQ(second->arrived().size(), 1u);
  EXPECT_EQ(test::readFile(second->arrived()[0]), FileHost::content("second.bin"));
  EXPECT_FALSE(staging->settled());

  host.control(*control, "/_control/release");
  ASSERT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }, 60s));
  EXPECT_EQ(staging->arrived().size(), static_cast<std::size_t>(kSlowFiles));
}

TEST_F(DragDownloadsTest, ADragLetGoEndsItsDownloadsAndLeavesNothing) {
  auto staging = stageSlowFiles();
  const fs::path folder = staging->folder();
  ASSERT_TRUE(fs::exists(folder));
  staging->cancel();
  // Ended without a single answer from the host, the waiting ones included.
  ASSERT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }, 10s));
  EXPECT_EQ(staging->failures(), static_cast<std::size_t>(kSlowFiles));
  EXPECT_TRUE(staging->arrived().empty());
  EXPECT_TRUE(staging->expected().empty());
  staging.reset();
  EXPECT_TRUE(test::waitFor([&] { return !fs::exists(folder); }));
  // A second cancel, or one after the end, does nothing.
  host.control(*control, "/_control/release");
  std::vector<ClipboardItem> one(1);
  one[0].name = "done.bin";
  one[0].downloadUrl = host.url("/open/done.bin");
  dragout::DragStaging::Options options;
  options.parent = dir.path();
  options.client = client.get();
  auto done = dragout::DragStaging::start(one, {}, options);
  ASSERT_TRUE(test::pumpMainUntil([&] { return done->settled(); }, 30s));
  done->cancel();
  done->cancel();
  ASSERT_EQ(done->arrived().size(), 1u);
  EXPECT_TRUE(fs::exists(done->arrived()[0]));
}

}  // namespace
}  // namespace veltrix
