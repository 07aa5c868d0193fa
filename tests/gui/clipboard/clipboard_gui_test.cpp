// The clipboard on a real X display: the exact bytes other programs read
// from our writes, the events our own and foreign changes cause, reading
// files that others copied, and pasting our files in the file managers of
// Debian's desktops.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_gtk.h"
#include "clipboard/clipboard_reader.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "clipboard/ep_clipboard.h"
#include "clipboard/served_paths.h"
#include "crypto/crypto_base64.h"
#include "foundation/main_thread.h"
#include "gui/pagecmd/gui_environment.h"
#include "gui/support/file_managers.h"
#include "http/event_loop.h"
#include "http/router.h"
#include "support/server_test_support.h"
#include "tool_process.h"
#include "unit/clipboard/clipboard_fakes.h"
#include "unit/clipboard/route_call.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;
using test::pumpUntil;
using test::runTool;

// Points to the environment in main, which sets it before any fixture is built.
test::GuiEnvironment* gEnvironment = nullptr;

struct Event {
  std::string type;
  json payload;
};

// The one GTK clipboard of the process, shared by every case.
std::shared_ptr<Clipboard> gtkClipboard() {
  // Made at the first call rather than during static initialization, when main has not yet set
  // anything up.
  static std::shared_ptr<Clipboard> clipboard = makeGtkClipboard();
  return clipboard;
}

// Each case gets its own store, fake HTTP client and event list, but the clipboard beneath is
// shared, so content from an earlier case can still be there when one starts.
class ClipboardGuiTest : public ::testing::Test {
 protected:
  ClipboardGuiTest() {
    ClipboardStore::Options options;
    options.tempFolder = gEnvironment->identity().largeTempLookup();
    // The lock lets an event arrive on another thread while the case reads the list.
    options.emit = [this](const std::string& type, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({type, payload});
    };
    store = std::make_shared<ClipboardStore>(gtkClipboard(), options);
    store->startChangeObserver();
    client.serve("https://cloud/one", {200, "first file\n"});
    // The length is given because the text begins with a zero byte, which would otherwise make it
    // empty: 3 control bytes and 7 characters of " binary" are 10, the size named in the payload
    // below.
    client.serve("https://cloud/two", {200, std::string("\0\x01\x02 binary", 10)});
  }

  // Returns a copy, so callers can walk it without the lock while further events arrive.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& type) {
    std::size_t n = 0;
    for (const auto& event : events()) n += event.type == type;
    return n;
  }

  // Turns the callback-based write into a blocking one: it starts the write, then runs the main
  // loop until the outcome is there. If the outcome is not a result, the case is marked failed but
  // goes on with an empty WriteResult.
  WriteResult write(const std::string& payloadJson) {
    auto payload = ClipboardWritePayload::decode(payloadJson);
    EXPECT_TRUE(payload);
    std::optional<WriteOutcome> outcome;
    ClipboardWriter::write(*payload, store, client, [&](WriteOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
    auto* result = outcome ? std::get_if<WriteResult>(&*outcome) : nullptr;
    EXPECT_TRUE(result);
    return result ? *result : WriteResult{};
  }

  // Reads as another program would, through the X server and in a process of its own. The cases
  // take an empty string to mean that the clipboard has nothing for that target.
  static std::string xclipOut(const std::string& target) {
    return runTool({"xclip", "-o", "-selection", "clipboard", "-t", target}).out;
  }
  // Makes xclip the clipboard's owner, so the content counts as someone else's. A failed ASSERT
  // leaves only this helper, not the case that called it.
  static void xclipIn(const std::string& target, const std::string& bytes) {
    auto result = runTool({"xclip", "-i", "-selection", "clipboard", "-t", target}, bytes, false);
    ASSERT_EQ(result.exitStatus, 0);
  }

  // The folder our latest write put on the clipboard.
  static fs::path writtenFolder() {
    // The first item lies directly in the folder, so its parent is the answer. An empty path means
    // that the clipboard offers no URI list. This reads the live clipboard, so call it before
    // anything replaces our write.
    auto paths = formats::filePathsFromUriList(xclipOut("text/uri-list"));
    return paths.empty() ? fs::path() : paths.front().parent_path();
  }

  // Three items but only two at the top level: inner.bin lies in Folder and comes along with it,
  // so the clipboard lists two URIs. The sizes match the bodies that the fake client serves, 11
  // and 10 bytes.
  static constexpr const char* kTwoFilesAndAFolder = R"({"items": [
      {"kind": "file", "name": "first file.txt", "size": 11, "downloadUrl": "https://cloud/one"},
      {"kind": "folder", "name": "Folder", "size": 0},
      {"kind": "file", "name": "Folder/inner.bin", "size": 10, "downloadUrl": "https://cloud/two"}]})";

  std::shared_ptr<ClipboardStore> store;
  test::FakeHttpClient client;

 private:
  // Guards events_; go through events() to read it.
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(ClipboardGuiTest, OtherProgramsReadEachTargetsExactBytes) {
  const auto result = write(kTwoFilesAndAFolder);
  const fs::path folder = writtenFolder();
  ASSERT_FALSE(folder.empty());
  // The data folder's name holds a space: it must reach others escaped.
  EXPECT_NE(folder.string().find(' '), std::string::npos);
  const auto file = *formats::fileUri(folder / "first file.txt");
  const auto sub = *formats::fileUri(folder / "Folder");
  EXPECT_NE(file.find("%20"), std::string::npos);

  // The separators are part of the format: the desktop lists begin with the word "copy" and have
  // no newline after the last URI, while the URI list ends every line, the last one too, with CR
  // LF.
  EXPECT_EQ(xclipOut("x-special/gnome-copied-files"), "copy\n" + file + "\n" + sub);
  EXPECT_EQ(xclipOut("x-special/mate-copied-files"), "copy\n" + file + "\n" + sub);
  EXPECT_EQ(xclipOut("text/uri-list"), file + "\r\n" + sub + "\r\n");
  // The private target carries the id of the write, so our own content can be matched to the
  // result that write() returned.
  auto marker = InternalClipboardMarker::decode(xclipOut("com.veltrix.clipboard"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->writeId, result.writeId);
  const std::string targets = xclipOut("TARGETS");
  EXPECT_NE(targets.find("x-special/gnome-copied-files"), std::string::npos);
  EXPECT_NE(targets.find("x-special/mate-copied-files"), std::string::npos);
  // KDE's target for marking a cut must not be offered, since this is a copy.
  EXPECT_EQ(targets.find("application/x-kde-cutselection"), std::string::npos);
}

TEST_F(ClipboardGuiTest, OurWriteIsAnnouncedOnceAndNotReportedAsAChange) {
  const auto before = store->clipboard().changeCount();
  write(kTwoFilesAndAFolder);
  // A reader's round trip through the X server comes after the owner change
  // that our write caused: by then it has been seen, and counted once.
  ASSERT_FALSE(xclipOut("TARGETS").empty());
  // Compared with the count from before the write, because the clipboard is shared and earlier
  // cases have already raised it.
  EXPECT_EQ(store->clipboard().changeCount(), before + 1);
  EXPECT_EQ(count("paste:completed"), 1u);

  xclipIn("text/plain", "someone else's text");
  ASSERT_TRUE(pumpUntil([&] { return count("clipboard:changed") > 0; }));
  const auto seen = events();
  // Exactly two: had our own write been reported as a change, there would be a third event.
  // Waiting for the foreign change first gives such a report time to show up.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "paste:completed");
  EXPECT_EQ(seen[1].type, "clipboard:changed");
  // Plain text is neither our content nor a list of files, so its origin is "none".
  EXPECT_EQ(seen[1].payload, (json{{"origin", "none"}}));
}

// Clearing our own content is reported as a change, unlike writing it, and afterwards the URI list
// reads as empty.
TEST_F(ClipboardGuiTest, ClearingOurContentEmptiesTheClipboard) {
  write(kTwoFilesAndAFolder);
  EXPECT_TRUE(store->clipboard().clear());
  ASSERT_TRUE(pumpUntil([&] { return count("clipboard:changed") > 0; }));
  EXPECT_EQ(events().back().payload, (json{{"origin", "none"}}));
  EXPECT_EQ(xclipOut("text/uri-list"), "");
}

// Adds the clipboard's HTTP routes to the fixture. Cases call them through the router, and the
// routes work on the same store whose events the case watches.
class ClipboardRouteGuiTest : public ClipboardGuiTest {
 protected:
  ClipboardRouteGuiTest() : loop(1) {
    // The store is handed over as a function that is asked for it, the client and the served paths
    // as pointers to members of this fixture.
    EPClipboard endPoint({[this] { return store; }, &client, &served});
    endPoint.registerOn(router, nullptr);
  }

  HttpResponse call(const std::string& method, const std::string& target) {
    return test::callRoute(router, loop, blocking, method, target);
  }

  // Members are destroyed in reverse order: the loop and the blocking pool go first, the router
  // and the served paths after them. Keep that order when adding one.
  ServedPaths served;
  Router router;
  WorkerThreads blocking{"Blocking pool", 1};
  EventLoop loop;
};

TEST_F(ClipboardRouteGuiTest, ReadsFilesOthersCopiedAndServesTheirBytes) {
  const fs::path files = gEnvironment->root() / "copied by others";
  fs::create_directories(files / "Dir");
  test::writeFile(files / "Dir" / "inside.txt", "inside");
  test::writeFile(files / "alone.txt", "alone");
  const auto dir = *formats::fileUri(files / "Dir");
  const auto alone = *formats::fileUri(files / "alone.txt");

  // The same files in both list formats; gnome selects the "copy" header and bare newlines over CR
  // LF lines.
  static const struct {
    const char* target;
    bool gnome;
  } kTargets[] = {{"x-special/gnome-copied-files", true}, {"text/uri-list", false}};
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.target);
    // The remote URI stands between the two local ones on purpose: it must be left out without
    // losing the file after it.
    xclipIn(t.target, t.gnome ? "copy\n" + dir + "\nsmb://server/share/x\n" + alone
                              : dir + "\r\nsftp://host/y\r\n" + alone + "\r\n");
    ASSERT_TRUE(pumpUntil([&] { return !events().empty() && events().back().payload["origin"] == "external"; }));
    auto read = call("GET", "/api/clipboard/read");
    ASSERT_EQ(read.status, 200);
    const json body = json::parse(read.body);
    ASSERT_EQ(body["origin"], "external");
    std::vector<std::string> relative;
    for (const auto& entry : body["externalFiles"]) relative.push_back(entry["relativePath"]);
    // Two local URIs give three entries, because a copied folder is listed together with its
    // contents. Paths are relative to the folder that holds the copied item, hence
    // "Dir/inside.txt".
    EXPECT_EQ(relative, (std::vector<std::string>{"Dir", "Dir/inside.txt", "alone.txt"}));
  }
  const std::string path = (files / "Dir" / "inside.txt").string();
  // The route takes the full local path in base64, here of a file that the reads above listed.
  auto file = call("GET", "/api/clipboard/file?path=" +
                              CryptoHelper::base64Encode({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()}));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(test::responseBytes(file), "inside");
}

// Clears twice: with foreign text the route answers false and the text survives; after our own
// write it answers true and the list is gone.
TEST_F(ClipboardRouteGuiTest, ClearRouteLeavesOthersContentAlone) {
  xclipIn("text/plain", "theirs");
  EXPECT_EQ(json::parse(call("POST", "/api/clipboard/clear").body)["cleared"], false);
  EXPECT_EQ(xclipOut("text/plain"), "theirs");
  write(kTwoFilesAndAFolder);
  EXPECT_EQ(json::parse(call("POST", "/api/clipboard/clear").body)["cleared"], true);
  EXPECT_EQ(xclipOut("text/uri-list"), "");
}

// Files copied with Ctrl+A, Ctrl+C in each desktop's file manager reach the
// page as external files, whichever list the manager offers them in.
class FileManagerCopyTest : public ClipboardRouteGuiTest,
                            public ::testing::WithParamInterface<test::FileManager> {};

TEST_P(FileManagerCopyTest, ReadsTheFilesItCopied) {
  const test::FileManager& manager = GetParam();
  // A manager that cannot be used here skips its case with the reason instead of failing it.
  if (auto reason = test::unavailableReason(manager)) GTEST_SKIP() << *reason;
  // A folder for each manager, so that one case's files never show up in another's selection.
  const fs::path source = gEnvironment->root() / ("copy-from-" + std::string(manager.name));
  fs::create_directories(source / "Dir");
  test::writeFile(source / "Dir" / "inside.txt", "inside");
  test::writeFile(source / "alone.txt", "alone");
  test::OpenFileManager open(manager, source);
  ASSERT_TRUE(open.ready()) << open.error();
  ASSERT_TRUE(open.place(700, 150, 700, 600));
  ASSERT_TRUE(open.activate());
  // The keys reach the folder view only once it has the focus.
  const auto spot = open.emptySpot();
  ASSERT_TRUE(spot);
  ASSERT_TRUE(open.click(*spot));
  ASSERT_TRUE(open.keyUntil("ctrl+a ctrl+c", [&] {
    // Looks through all events rather than only the last, since a manager may change the clipboard
    // more than once for one copy.
    for (const auto& event : events()) {
      if (event.type == "clipboard:changed" && event.payload["origin"] == "external") return true;
    }
    return false;
  }))
      << manager.name << " copied nothing that we read as files";
  const json body = json::parse(call("GET", "/api/clipboard/read").body);
  ASSERT_EQ(body["origin"], "external") << body;
  std::vector<std::string> local;
  for (const auto& entry : body["externalFiles"]) local.push_back(entry["localPath"]);
  // Each manager lists its selection in its own order.
  std::sort(local.begin(), local.end());
  // Ctrl+A selects two items, and the folder's content makes the third entry. The sort has put Dir
  // before what is in it, and both before alone.txt.
  EXPECT_EQ(local, (std::vector<std::string>{(source / "Dir").string(), (source / "Dir" / "inside.txt").string(),
                                             (source / "alone.txt").string()}));
}

// One case for each known manager, named after it, so a failure or a skip tells which desktop it
// concerns.
INSTANTIATE_TEST_SUITE_P(, FileManagerCopyTest, ::testing::ValuesIn(test::fileManagers()),
                         [](const auto& info) { return test::fileManagerName(info.param); });

// Our latest write pasted with Ctrl+V in each desktop's file manager, open on
// an empty folder: both files arrive byte for byte, and ours stay where they
// were. Each manager looks for its own target: Caja for the MATE list alone,
// Dolphin for the URI list alone.
class FileManagerPasteTest : public ClipboardGuiTest, public ::testing::WithParamInterface<test::FileManager> {};

TEST_P(FileManagerPasteTest, PastesBothFiles) {
  const test::FileManager& manager = GetParam();
  if (auto reason = test::unavailableReason(manager)) GTEST_SKIP() << *reason;
  const fs::path target = gEnvironment->root() / ("paste-in-" + std::string(manager.name));
  // Written before the manager opens, so the files are on the clipboard by the time the first
  // Ctrl+V is sent.
  write(kTwoFilesAndAFolder);
  test::OpenFileManager open(manager, target);
  ASSERT_TRUE(open.ready()) << open.error();
  ASSERT_TRUE(open.activate());
  const fs::path first = target / "first file.txt";
  const fs::path inner = target / "Folder" / "inner.bin";
  // Pressed again only while nothing at all has arrived.
  ASSERT_TRUE(open.keyUntil("ctrl+v", [&] {
    // If the folder cannot be read, is_empty returns false and sets the error, so the second test
    // is needed: otherwise a missing folder would count as a paste that arrived.
    std::error_code ec;
    return !fs::is_empty(target, ec) && !ec;
  }))
      << manager.name << " pasted nothing";
  // The first entry may appear while the copy is still running, so this waits, for up to 30
  // seconds, until both files have their full size. For a file not there yet file_size gives the
  // largest value, which equals neither 11 nor 10.
  EXPECT_TRUE(pumpUntil(
      [&] {
        std::error_code ec;
        return fs::file_size(first, ec) == 11 && fs::file_size(inner, ec) == 10;
      },
      std::chrono::seconds(30)))
      << manager.name << " did not paste both files";
  // Pasted once: no second copy beside them.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(target)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  // A paste done twice would leave a further entry under another name, which the sizes checked
  // above would not show.
  EXPECT_EQ(entries, (std::vector<std::string>{"Folder", "first file.txt"}));
  EXPECT_EQ(test::readFile(first), "first file\n");
  EXPECT_EQ(test::readFile(inner), std::string("\0\x01\x02 binary", 10));
  // A copy: our own files stay where they were.
  const fs::path ours = writtenFolder();
  EXPECT_EQ(test::readFile(ours / "first file.txt"), "first file\n");
  EXPECT_EQ(test::readFile(ours / "Folder" / "inner.bin"), std::string("\0\x01\x02 binary", 10));
}

INSTANTIATE_TEST_SUITE_P(, FileManagerPasteTest, ::testing::ValuesIn(test::fileManagers()),
                         [](const auto& info) { return test::fileManagerName(info.param); });

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  // Lives in main for the whole run, as the fixtures reach it through gEnvironment. The pointer
  // must be set before runGuiTests, because the fixture's constructor already uses it.
  veltrix::test::GuiEnvironment environment;
  veltrix::gEnvironment = &environment;
  return veltrix::test::runGuiTests(argc, argv, environment);
}
