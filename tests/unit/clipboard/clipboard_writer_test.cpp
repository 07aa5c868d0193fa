// A write puts complete files on the clipboard or changes nothing; an item
// name never places a file outside the write's own folder.
#include "clipboard/clipboard_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "clipboard_fakes.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;

// Each test sends a JSON payload through the writer and a real store, with a fake clipboard and a
// fake HTTP client at either end, then looks at the temporary folder, the clipboard's targets and
// the names of the emitted events. Two of the served addresses answer with three bytes each; the
// third answers 404 and plays the failing download.
class ClipboardWriterTest : public ::testing::Test {
 protected:
  ClipboardWriterTest() {
    markMainThread();
    ClipboardStore::Options options;
    options.tempFolder = [this]() -> std::optional<fs::path> { return dir.path(); };
    options.emit = [this](const std::string& type, const json&) { events.push_back(type); };
    store = std::make_shared<ClipboardStore>(clipboard, options);
    client.serve("https://cloud/1", {200, "one"});
    client.serve("https://cloud/2", {200, "two"});
    client.serve("https://cloud/404", {404, ""});
  }

  WriteOutcome write(const std::string& payloadJson, ClipboardWriter::Limits limits = {}) {
    auto payload = ClipboardWritePayload::decode(payloadJson);
    EXPECT_TRUE(payload) << payloadJson;
    std::optional<WriteOutcome> outcome;
    // The callback fills a local by reference, so the wait below has to see the outcome before
    // this method returns.
    ClipboardWriter::write(*payload, store, client, [&](WriteOutcome o) { outcome = std::move(o); }, limits);
    EXPECT_TRUE(test::pumpMainUntil([&] { return outcome.has_value(); }));
    return *outcome;
  }

  // The write folders left in the temporary folder.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) out.push_back(entry.path());
    return out;
  }

  // The local paths offered on the clipboard, in order.
  std::vector<std::string> offered() const {
    auto bytes = clipboard->bytesOf(std::string(formats::kGnomeCopiedFiles));
    std::vector<std::string> out;
    if (!bytes) return out;
    for (const auto& path : formats::filePathsFromGnomeCopiedFiles(*bytes)) {
      // Paths are measured from the first folder found, and a directory iterator promises no
      // order, so a test needs exactly one write folder here. With none, at(0) throws.
      out.push_back(fs::relative(path, folders().at(0)).string());
    }
    return out;
  }

  test::ScopedTempDir dir;
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<ClipboardStore> store;
  test::FakeHttpClient client;
  std::vector<std::string> events;
};

// ASSERT macros work only in void functions, so an error is recorded with ADD_FAILURE and an empty
// result is returned, which lets the caller's own checks still run.
WriteResult success(const WriteOutcome& outcome) {
  if (auto* error = std::get_if<ClipboardError>(&outcome)) ADD_FAILURE() << error->description();
  auto* result = std::get_if<WriteResult>(&outcome);
  return result ? *result : WriteResult{};
}

TEST_F(ClipboardWriterTest, CountsAndOffersTheTopLevelEntriesThatArrived) {
  static const struct {
    const char* items;
    // count takes in every item, files only those of kind file, arrived or not, and failures the
    // ones that did not arrive. Three files with one 404 among them give 3, 3 and 1.
    long count, files, failures;
    // One name for each top-level entry: A/x and A/y share the single entry A, two items called
    // "same" give one path, and C/../ok is reduced to ok.
    std::vector<std::string> offered;
  } kCases[] = {
      {R"([{"kind":"file","name":"a","size":1,"downloadUrl":"https://cloud/1"},
           {"kind":"file","name":"b","size":1,"downloadUrl":"https://cloud/404"},
           {"kind":"file","name":"c","size":1,"downloadUrl":"https://cloud/2"}])",
       3, 3, 1, {"a", "c"}},
      {R"([{"kind":"folder","name":"A","size":0},{"kind":"folder","name":"B","size":0}])", 2, 0, 0, {"A", "B"}},
      {R"([{"kind":"folder","name":"A","size":0},
           {"kind":"file","name":"A/x","size":1,"downloadUrl":"https://cloud/404"}])",
       2, 1, 1, {"A"}},
      {R"([{"kind":"file","name":"A/x","size":1,"downloadUrl":"https://cloud/1"},
           {"kind":"file","name":"A/y","size":1,"downloadUrl":"https://cloud/2"}])",
       2, 2, 0, {"A"}},
      {R"([{"kind":"file","name":"same","size":1,"downloadUrl":"https://cloud/1"},
           {"kind":"file","name":"same","size":1,"downloadUrl":"https://cloud/2"}])",
       2, 2, 0, {"same"}},
      {R"([{"kind":"file","name":"empty.txt","size":0},
           {"kind":"file","name":"B/empty.txt","size":0}])",
       2, 2, 1, {"empty.txt"}},
      {R"([{"kind":"file","name":"../escape","size":1,"downloadUrl":"https://cloud/1"},
           {"kind":"file","name":"/abs","size":1,"downloadUrl":"https://cloud/1"},
           {"kind":"file","name":"A/../../escape","size":1,"downloadUrl":"https://cloud/1"},
           {"kind":"file","name":".","size":1,"downloadUrl":"https://cloud/1"},
           {"kind":"file","name":"C/../ok","size":1,"downloadUrl":"https://cloud/1"}])",
       5, 5, 4, {"ok"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.items);
    // The previous row's folder has to go first, because offered() takes the first folder it finds
    // as its base.
    for (const auto& folder : folders()) fs::remove_all(folder);
    const WriteResult result = success(write(std::string(R"({"items":)") + c.items + "}"));
    EXPECT_EQ(result.mode, "prefetch");
    EXPECT_EQ(result.count, c.count);
    EXPECT_EQ(result.files, c.files);
    EXPECT_EQ(result.failures, c.failures);
    EXPECT_EQ(offered(), c.offered);
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(ClipboardWriterTest, PutsCompleteFilesAndTheMarkerOnTheClipboard) {
  test::LogCapture log;
  const auto countBefore = clipboard->changeCount();
  const WriteResult result = success(write(R"({"internalJson": "{\"page\":1}", "items": [
      {"kind":"file","name":"a b.txt","size":3,"downloadUrl":"https://cloud/1"},
      {"kind":"file","name":"D/two.txt","size":3,"downloadUrl":"https://cloud/2"}]})"));
  ASSERT_EQ(folders().size(), 1u);
  const fs::path folder = folders()[0];
  EXPECT_EQ(test::readFile(folder / "a b.txt"), "one");
  EXPECT_EQ(test::readFile(folder / "D" / "two.txt"), "two");
  struct stat info {};
  ASSERT_EQ(stat((folder / "a b.txt").c_str(), &info), 0);
  // 0111 masks the execute bits of owner, group and others, so nobody may run a downloaded file.
  EXPECT_EQ(info.st_mode & 0111, 0u);

  // The expected text is built with fileUri because the space in "a b.txt" needs escaping. D
  // stands for its whole tree, so two.txt gets no entry of its own.
  const auto a = *formats::fileUri(folder / "a b.txt");
  const auto d = *formats::fileUri(folder / "D");
  const auto targets = clipboard->targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], (Clipboard::Target{"x-special/gnome-copied-files", "copy\n" + a + "\n" + d}));
  EXPECT_EQ(targets[1], (Clipboard::Target{"x-special/mate-copied-files", "copy\n" + a + "\n" + d}));
  // The URI list ends every line with CRLF, the last one included, while the two file manager
  // formats start with the operation and have no newline at the end.
  EXPECT_EQ(targets[2], (Clipboard::Target{"text/uri-list", a + "\r\n" + d + "\r\n"}));
  EXPECT_EQ(targets[3].first, "com.veltrix.clipboard");
  auto marker = InternalClipboardMarker::decode(targets[3].second);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->internalJson, "{\"page\":1}");
  EXPECT_EQ(marker->operation, ClipboardOperation::copy);
  EXPECT_EQ(marker->items.size(), 2u);
  EXPECT_EQ(marker->writeId, result.writeId);

  // Four targets but a single change: a write made target by target would raise the count further.
  EXPECT_EQ(clipboard->changeCount(), countBefore + 1);
  EXPECT_EQ(events, std::vector<std::string>{"paste:completed"});
  // Our own write is never reported as a change.
  store->checkForChange();
  // FALSE keeps an iteration from blocking. Ten rounds give a wrongly queued change event time to
  // arrive before the events are counted again.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(log.contains("Clipboard write (prefetch): 2 items, failures=0, tempDir=" + folder.string()));
}

TEST_F(ClipboardWriterTest, ACutIsWrittenAsACopyForFileManagers) {
  success(write(R"({"operation":"cut","items":[{"kind":"folder","name":"A","size":0}]})"));
  for (const char* target : {"x-special/gnome-copied-files", "x-special/mate-copied-files"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(clipboard->bytesOf(target));
    EXPECT_EQ(clipboard->bytesOf(target)->substr(0, 5), "copy\n");
  }
  // The cut survives in the marker, although both file manager targets say copy.
  EXPECT_EQ(InternalClipboardMarker::decode(*clipboard->bytesOf("com.veltrix.clipboard"))->operation,
            ClipboardOperation::cut);
  // Only copies are announced, so a cut that succeeded leaves this list empty.
  EXPECT_TRUE(events.empty());
}

TEST_F(ClipboardWriterTest, AFailedWriteLeavesNoFolderAndTheClipboardAsItWas) {
  // Set once, before the loop, so a row that touched the clipboard would fail its own check and
  // those of the rows after it.
  clipboard->setForeign({{"text/plain", "before"}});
  static const struct {
    const char* payload;
    // Refusals carry HTTP numbers, but a file system error passes its errno through: "a" is
    // already a file when a/sub is to be made inside it, hence ENOTDIR.
    long code;
    const char* message;
    // Items first, then bytes. The last row allows 5 bytes: the declared sizes add up to only 2,
    // but the bodies "one" and "two" hold 6, so the limit has to count what really arrives.
    ClipboardWriter::Limits limits;
  } kCases[] = {
      {R"({"items":[]})", 400, "Empty clipboard payload", {}},
      {R"({"items":[{"kind":"file","name":"a","size":1,"downloadUrl":"https://cloud/404"},
                    {"kind":"file","name":"b","size":1,"downloadUrl":"not a url"}]})",
       500, "All downloads failed", {}},
      {R"({"items":[{"kind":"file","name":"a","size":1,"downloadUrl":"https://cloud/1"},
                    {"kind":"folder","name":"../out","size":0}]})",
       400, nullptr, {}},
      {R"({"items":[{"kind":"file","name":"a","size":1,"downloadUrl":"https://cloud/1"},
                    {"kind":"folder","name":"a/sub","size":0}]})",
       ENOTDIR, nullptr, {}},
      {R"({"items":[{"kind":"folder","name":"a","size":0},{"kind":"folder","name":"b","size":0}]})", 413,
       "The clipboard takes at most 1 items per write", {1, 100}},
      {R"({"items":[{"kind":"file","name":"a","size":1,"downloadUrl":"https://cloud/1"},
                    {"kind":"file","name":"b","size":1,"downloadUrl":"https://cloud/2"}]})",
       413, "The clipboard takes at most 5 bytes per write", {10, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    auto outcome = write(c.payload, c.limits);
    auto* error = std::get_if<ClipboardError>(&outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code) << error->description();
    if (c.message) {
      EXPECT_EQ(error->message, c.message);
    }
    // Some rows download a file before they fail, so an error has to take the folder away again
    // with whatever is in it.
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(clipboard->bytesOf("text/plain"), "before");
    EXPECT_TRUE(events.empty());
  }
  // The write's folder sits directly in dir, so ../out taken literally would land here.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace veltrix
