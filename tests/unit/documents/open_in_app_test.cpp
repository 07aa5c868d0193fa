// The rules of the open-in-application endpoint that decide where a document
// goes and what is deleted: which addresses Office may be handed, how the
// request's texts become a file name and log lines, and when a copy's folder
// is deleted (never with the user's changes in it).
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "documents/ep_open_in_app.h"
#include "documents/office_handoff.h"
#include "documents/open_request.h"
#include "documents/opened_copies.h"
#include "foundation/desktop_apps.h"
#include "foundation/main_thread.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Extensions are looked up without regard to case and without a leading dot; application ids may
// end in ".desktop". The two lookups differ: a OneNote extension has a scheme, while the OneNote
// and Visio application ids have none.
TEST(OfficeHandoffTest, SchemesByExtensionAndApplication) {
  static const struct {
    const char* key;
    bool byApp;
    std::optional<std::string> scheme;
  } kCases[] = {
      {"docx", false, "ms-word"},        {"DOCX", false, "ms-word"},      {"csv", false, "ms-excel"},
      {"onetoc2", false, "ms-onenote"},  {"mpp", false, "ms-project"},    {"vsdm", false, "ms-visio"},
      {"", false, std::nullopt},         {"pdf", false, std::nullopt},    {".docx", false, std::nullopt},
      {"COM.Microsoft.Word", true, "ms-word"}, {"com.microsoft.excel.desktop", true, "ms-excel"},
      {"com.microsoft.onenote", true, std::nullopt}, {"com.microsoft.visio", true, std::nullopt},
      {"org.example.Writer.desktop", true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.byApp ? OfficeHandoff::schemeForApp(c.key) : OfficeHandoff::schemeForExtension(c.key), c.scheme);
  }
}

// The host needs a label of its own in front of sharepoint.com, .us or .cn, with the dot between
// them, which is why evilsharepoint.com fails. Percent escapes, raw non-ASCII bytes, a backslash,
// a second "@", a trailing dot or a port that is not a number each refuse the address, because
// another reader could see a different host there. A user part, a numeric port and upper case do
// no harm.
TEST(OfficeHandoffTest, OnlyHttpsHostsBelowSharePointAreTrusted) {
  // Some literals are split after an escape because C++ would take a following hex digit, such as
  // the c of "com", into it.
  static const struct {
    const char* address;
    bool trusted;
  } kCases[] = {
      {"https://contoso.sharepoint.com/sites/a/Report.docx", true},
      {"HTTPS://Contoso.SharePoint.COM/a.docx", true},
      {"https://agency.sharepoint.us/a.docx", true},
      {"https://x.sharepoint.cn/a.docx", true},
      {"https://u@contoso.sharepoint.com:443/a.docx", true},
      {"http://contoso.sharepoint.com/a.docx", false},            // plain HTTP
      {"https://sharepoint.com/a.docx", false},                   // the bare domain
      {"https://evilsharepoint.com/a.docx", false},               // another registered domain
      {"https://contoso.sharepoint.com.evil.example/a", false},
      {"https://a.sharepoint.com%2F.evil.example/a", false},      // an escape in the host
      {"https://a.sharepoint.com%00.evil/a", false},
      {"https://xn--bcher-kva.sharepoint.com/a", true},
      {"https://b\xC3\xBC" "cher.sharepoint.com/a", false},          // not converted, refused
      {"https:///a.docx", false},                                 // no host
      // Hosts that only pass once decoded or rewritten by some reader.
      {"https://evil.example%40contoso.sharepoint.com/Report.docx", false},
      {"https://contoso%2Esharepoint.com/Report.docx", false},
      {"https://evil%2Eexample.sharepoint.com/Report.docx", false},
      {"https://contoso.sharepoint\xEF\xBC\x8E" "com/Report.docx", false},  // U+FF0E, unescaped
      {"https://contoso.sharepoint%EF%BC%8Ecom/Report.docx", false},
      {"https://evil.example@x@contoso.sharepoint.com/a.docx", false},  // which "@" ends the user part?
      {"https://contoso.sharepoint.com\\@evil.example/a.docx", false},
      {"https://contoso.sharepoint.com:44x3/a.docx", false},
      {"https://contoso.sharepoint.com.:443/a.docx", false},
      {"https://contoso.sharepoint.com?@evil.example/a.docx", true},  // "@" in the query, host as tested
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(OfficeHandoff::isTrustedAddress(c.address), c.trusted);
  }
}

TEST(OfficeHandoffTest, HandoffUrlKeepsTheAddressAsItStands) {
  // The address follows the "ofe|u|" prefix unchanged: %20 is neither decoded nor escaped again,
  // and the query stays.
  EXPECT_EQ(OfficeHandoff::handoffUrl("ms-word", "https://c.sharepoint.com/s/My%20Report.docx?web=1"),
            "ms-word:ofe|u|https://c.sharepoint.com/s/My%20Report.docx?web=1");
  // The capture has to exist before the refused call, whose log line is what it should catch.
  test::LogCapture log;
  EXPECT_EQ(OfficeHandoff::handoffUrl("ms-word", "http://c.sharepoint.com/a.docx?token=secret"), std::nullopt);
  EXPECT_TRUE(log.contains("Error: Office handoff refused \u2014 not a trusted SharePoint https URL: "
                           "http://c.sharepoint.com/a.docx"));
  // The query is cut from the logged address because it may carry a token.
  EXPECT_FALSE(log.contains("secret"));
}

// The address a request carries is handed to Office as it stands once it
// passed the host test: what Office opens is what was tested.
TEST(OfficeHandoffTest, TheAddressIsHandedOnAsReceived) {
  static const struct {
    const char* received;  // the "address" query item, decoded
    // nullopt means that the handoff is refused, not that the address could not be read.
    std::optional<std::string> handedOn;
  } kCases[] = {
      {"https://contoso.sharepoint.com/sites/a/Report.docx",
       "ms-word:ofe|u|https://contoso.sharepoint.com/sites/a/Report.docx"},
      {"HTTPS://Contoso.SharePoint.COM:443/a%2Eb/R%C3%A9sum%C3%A9.docx?web=1&x=%2F",
       "ms-word:ofe|u|HTTPS://Contoso.SharePoint.COM:443/a%2Eb/R%C3%A9sum%C3%A9.docx?web=1&x=%2F"},
      // Characters that may not stand in a URL are escaped, nothing else.
      {"https://contoso.sharepoint.com/sites/a/Report Q1 \xC3\xA9.docx#p",
       "ms-word:ofe|u|https://contoso.sharepoint.com/sites/a/Report%20Q1%20%C3%A9.docx%23p"},
      {"https://u@contoso.sharepoint.com/a.docx", "ms-word:ofe|u|https://u@contoso.sharepoint.com/a.docx"},
      // A reader that decodes the host finds a SharePoint host in these, and
      // the address was rewritten on the way; they are not handed on at all.
      {"https://evil.example%40contoso.sharepoint.com/Report.docx", std::nullopt},
      {"https://contoso%2Esharepoint.com/Report.docx", std::nullopt},
      {"https://contoso.sharepoint\xEF\xBC\x8E" "com/Report.docx", std::nullopt},
      {"https://evil.example@x@contoso.sharepoint.com/Report.docx", std::nullopt},
      {"https://contoso.sharepoint.com\\@evil.example/Report.docx", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.received);
    const auto address = OpenRequest::addressUrl(c.received);
    // addressUrl only escapes and also lets the odd hosts through, so the nullopt rows prove the
    // host test inside handoffUrl and not an earlier failure.
    ASSERT_TRUE(address);
    EXPECT_EQ(OfficeHandoff::handoffUrl("ms-word", *address), c.handedOn);
  }
}

// The name is the last path segment, decoded. A segment that decodes to "..", to something with a
// slash or to something with a NUL byte is replaced by "Document", so a request cannot choose
// where the file lands.
TEST(OpenRequestTest, FileNameAndExtensionFromTheAddress) {
  // With ".docx" this is 305 bytes. The stem is cut to 250 so that the extension survives and the
  // total is 255.
  const std::string longStem(300, 'a');
  // 100 emoji take 400 bytes. Only 62 whole ones fit into the 250 bytes left for the stem, 62 * 4
  // = 248, so the cut falls between characters and never inside one.
  static const std::string kLongEmoji = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";  // 4 bytes each
    return s + ".docx";
  }();
  const struct {
    std::string address;
    std::string name;
    // Empty text is a URL whose name has no usable extension; nullopt means there was no absolute
    // URL to take one from.
    std::optional<std::string> extension;
  } cases[] = {
      {"https://h/sites/a/Report.docx", "Report.docx", "docx"},
      {"https://h/sites/a/My Report.docx", "My Report.docx", "docx"},   // escaped, then decoded
      {"https://h/sites/a/My%20Report.docx", "My Report.docx", "docx"},
      {"https://h/folder/", "folder", ""},
      {"https://h", "Document", ""},
      {"https://h/", "Document", ""},
      {"https://h/a/..", "Document", ""},
      {"https://h/a/%2E%2E", "Document", ""},
      {"https://h/a/x%2Fy.docx", "Document", ""},
      {"https://h/a/x%00.exe", "Document", ""},
      {"https://h/a/setup.EXE", "setup.EXE", "EXE"},
      {"https://h/a/" + longStem + ".docx", std::string(250, 'a') + ".docx", "docx"},
      {"https://h/a/" + kLongEmoji, kLongEmoji.substr(0, 248) + ".docx", "docx"},
      {"", "Document", std::nullopt},
      {"relative/path.docx", "Document", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Goes through both steps, as a space is first escaped by addressUrl and then decoded again
    // for the name.
    const auto name = OpenRequest::documentName(OpenRequest::addressUrl(c.address));
    EXPECT_EQ(name.fileName, c.name);
    EXPECT_EQ(name.extension, c.extension);
    // 255 bytes is the usual limit for a file name on Linux file systems, counted in bytes and not
    // in characters.
    EXPECT_LE(name.fileName.size(), 255u);
  }
  // A "#" is escaped as part of the name, since it would otherwise start a fragment and cut the
  // path short.
  EXPECT_EQ(OpenRequest::addressUrl("https://h/a b#c"), "https://h/a%20b%23c");
  // An escape that is already there is not escaped a second time, which would give %2520.
  EXPECT_EQ(OpenRequest::addressUrl("https://h/a%20b"), "https://h/a%20b");
}

// One round of decoding turns %2520 into %20, and a second would turn that into a space. If
// decoding fails or gives bytes that are not UTF-8, the text is kept as it came.
TEST(OpenRequestTest, DownloadUrlDecodedOnceAndChecked) {
  static const struct {
    const char* raw;
    const char* url;
    bool valid;
  } kCases[] = {
      {"https%3A%2F%2Fhost%2Fa%2520b.docx", "https://host/a%20b.docx", true},
      {"https://host/a%20b.docx", "https://host/a b.docx", false},  // a space is no URL
      {"https://host/100%", "https://host/100%", false},            // malformed escape: kept, then refused
      {"https://host/%FF", "https://host/%FF", true},               // not UTF-8 once decoded: kept
      {"not%20a%20url", "not a url", false},
      {"relative/path", "relative/path", false},
      {"https%3A%2F%2Fhost%2Fa%0Ab", "https://host/a\nb", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(OpenRequest::downloadUrl(c.raw), c.url);
    // The check applies to the decoded text, which is what gets used: "a%20b" is a fine URL as
    // received but holds a bare space afterwards and is refused.
    EXPECT_EQ(OpenRequest::isUrl(OpenRequest::downloadUrl(c.raw)), c.valid);
  }
}

TEST(OpenRequestTest, LoggedUrlsLoseQueryAndFragmentAndControlCharacters) {
  // The "?" is itself escaped here, so the text must be decoded before the query is cut off; the
  // other way round the secret would stay in the log.
  EXPECT_EQ(logSafeUrl("https%3A%2F%2Fh%2Fa.docx%3Ftempauth%3Dsecret"), "https://h/a.docx");
  EXPECT_EQ(logSafeUrl("https://h/a.docx#access_token=secret"), "https://h/a.docx");
  // Line breaks are written out as visible text, so a request cannot start a log line of its own.
  EXPECT_EQ(logSafeUrl("https://h/a%0D%0AInfo: forged"), "https://h/a\\x0D\\x0AInfo: forged");
  // The same goes for the escape character, which a terminal showing the log would act on.
  EXPECT_EQ(OpenRequest::logSafeText("a\x1b[31mb"), "a\\x1B[31mb");
}

// Names are put in lower case, so "Writer" and "writer" become one entry. A single entry that is
// not text voids the whole list, and an empty list remains different from no list at all.
TEST(SharePointAppsTest, LoadedFromAnObjectWithAnArrayOfTexts) {
  test::ScopedTempDir dir;
  static const struct {
    const char* content;
    std::optional<std::set<std::string>> apps;
  } kCases[] = {
      {R"({"appsSupportSharePoint": ["Writer", "writer", "EDITOR.bin"], "other": 1})",
       std::set<std::string>{"writer", "editor.bin"}},
      {R"({"appsSupportSharePoint": []})", std::set<std::string>{}},
      {R"({"appsSupportSharePoint": ["a", 1]})", std::nullopt},
      {R"({"appsSupportSharePoint": "a"})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    test::writeFile(dir.path() / "appdata.json", c.content);
    EXPECT_EQ(EPOpenInApp::loadSharePointApps(dir.path() / "appdata.json"), c.apps);
  }
  // A missing file gives the same answer as a broken one.
  EXPECT_EQ(EPOpenInApp::loadSharePointApps(dir.path() / "missing.json"), std::nullopt);
}

// The depth must be bounded while parsing, as a parser that recurses for each bracket would run
// out of stack. The nesting is tried at the top, as the list itself, inside the list after a good
// entry, and under a key that is otherwise ignored and never closed.
TEST(SharePointAppsTest, AFileNestedAsDeepAsAnAttackerLikesIsNoList) {
  test::ScopedTempDir dir;
  const std::string deep = test::nestedJson(test::kHostileJsonDepth);
  const std::string kContents[] = {
      deep,
      R"({"appsSupportSharePoint":)" + deep + "}",
      R"({"appsSupportSharePoint":["a",)" + deep + "]}",
      R"({"appsSupportSharePoint":["a"],"other":)" + std::string(test::kHostileJsonDepth, '['),
  };
  for (const auto& content : kContents) {
    // Only the start goes into the trace, since the full text would flood the output of a failing
    // run.
    SCOPED_TRACE(content.substr(0, 40));
    test::writeFile(dir.path() / "appdata.json", content);
    EXPECT_EQ(EPOpenInApp::loadSharePointApps(dir.path() / "appdata.json"), std::nullopt);
  }
}

TEST(SharePointAppsTest, TheDesktopReadsTheListOnlyFromTheShippedFiles) {
  // Without a program tree there are no shipped files: a list planted in the
  // working folder, which whoever started us chose, is never read as ours.
  const fs::path planted = fs::current_path() / "appdata.json";
  // Stops before a file that really lies there would be overwritten and then deleted by this test.
  ASSERT_FALSE(fs::exists(planted));
  test::writeFile(planted, R"({"appsSupportSharePoint": ["planted"]})");
  const OpenInAppDesktop unshipped = EPOpenInApp::gioDesktop({});
  // EXPECT and not ASSERT, so that the planted file is removed even when this fails.
  EXPECT_TRUE(unshipped.sharePointApps().empty());
  fs::remove(planted);

  test::ScopedTempDir shipped;
  test::writeFile(shipped.path() / "appdata.json", R"({"appsSupportSharePoint": ["Writer"]})");
  const OpenInAppDesktop desktop = EPOpenInApp::gioDesktop({.resourceFolder = shipped.path()});
  EXPECT_EQ(desktop.sharePointApps(), std::set<std::string>{"writer"});
  // Read once: the answer stays what the first call found.
  fs::remove(shipped.path() / "appdata.json");
  EXPECT_EQ(desktop.sharePointApps(), std::set<std::string>{"writer"});
}

// Timers that fire when the test says so, and a clock it moves.
class OpenedCopiesTest : public testing::Test {
 protected:
  // An empty work marks a timer that has already fired.
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> work;
  };

  // The lambdas read the members when they are called, so a test can move now_ or take away the
  // downloads folder after construction. No function for blocking work is passed here, so
  // deletions happen within the call that causes them.
  OpenedCopiesTest()
      : copies_([this](std::chrono::milliseconds delay, std::function<void()> work) {
                  timers_.push_back({delay, std::move(work)});
                },
                [this] { return now_; }, [this] { return std::optional<fs::path>(downloads_); },
                OpenedCopies::Timing{}) {
    fs::create_directories(downloads_);
  }

  // The file is written before noteOpened, whose record of it is what later tells a changed copy
  // from an untouched one. A numbered folder for each copy keeps equal file names apart.
  OpenedCopy makeCopy(const std::string& name = "Report.docx") {
    OpenedCopy copy{dir_.path() / "open" / std::to_string(++made_), {}};
    copy.file = copy.folder / name;
    fs::create_directories(copy.folder);
    test::writeFile(copy.file, "original");
    OpenedCopies::noteOpened(copy);
    return copy;
  }

  // Runs the timers of `delay`.
  void fire(std::chrono::milliseconds delay) {
    for (auto& timer : timers_) {
      // The work is taken out before it runs, so firing the same delay again does not repeat it.
      if (timer.delay == delay && timer.work) std::exchange(timer.work, nullptr)();
    }
  }

  // Must stay ahead of downloads_, whose initial value is built from this path.
  test::ScopedTempDir dir_;
  fs::path downloads_ = dir_.path() / "Downloads";
  std::vector<Pending> timers_;
  std::chrono::steady_clock::time_point now_{};
  OpenedCopies copies_;
  int made_ = 0;
  test::LogCapture log_;
};

TEST_F(OpenedCopiesTest, AnApplicationThatQuitsTakesItsCopyAlong) {
  const auto copy = makeCopy();
  auto app = std::make_shared<RunningApp>(4242, "writer.desktop");
  copies_.scheduleCleanup(copy, app);
  // Ten seconds are long enough to count as the application itself; the next test ends after one
  // second and is taken for a launcher.
  now_ += 10s;
  // The end of the application triggers the deletion directly, without a timer.
  app->markTerminated();
  EXPECT_FALSE(fs::exists(copy.folder));
  EXPECT_TRUE(log_.contains("Info: Deleted temporary file: " + copy.folder.string()));
  // The latest deadline later finds nothing to do.
  fire(1800s);
  // Still one line: a deadline that comes after the deletion stays silent.
  EXPECT_EQ(log_.count("Deleted temporary file"), 1u);
}

TEST_F(OpenedCopiesTest, LaunchersAndDBusApplicationsLeaveTheLatestDeadline) {
  const auto launched = makeCopy();
  auto launcher = std::make_shared<RunningApp>(4242, "writer.desktop");
  copies_.scheduleCleanup(launched, launcher);
  now_ += 1s;
  // An end this soon says nothing about whether the document is still open elsewhere, so the
  // folder has to stay.
  launcher->markTerminated();  // handed the file on and ended
  const auto activated = makeCopy();
  // Process id 0 means there is no process whose end could be watched.
  copies_.scheduleCleanup(activated, std::make_shared<RunningApp>(0, "dbus.desktop"));
  EXPECT_TRUE(fs::exists(launched.folder));
  EXPECT_TRUE(fs::exists(activated.folder));
  // The last resort for both: after 1800 s the folders go, whatever is known about the
  // application.
  fire(1800s);
  EXPECT_FALSE(fs::exists(launched.folder));
  EXPECT_FALSE(fs::exists(activated.folder));
}

TEST_F(OpenedCopiesTest, AnAppThatEndedBeforeTheWatchCountsAsTheLauncher) {
  const auto copy = makeCopy();
  auto app = std::make_shared<RunningApp>(4242, "writer.desktop");
  app->markTerminated();
  // The end came before anyone could watch for it, so no later event will arrive and only the
  // deadline is left to clean up.
  copies_.scheduleCleanup(copy, app);
  EXPECT_TRUE(fs::exists(copy.folder));
  fire(1800s);
  EXPECT_FALSE(fs::exists(copy.folder));
}

TEST_F(OpenedCopiesTest, WithoutAnApplicationTheFolderGoesAfterFiveMinutes) {
  const auto copy = makeCopy();
  copies_.scheduleCleanup(copy, nullptr);
  // Guards the access below, and shows that no 1800 s deadline is set as well.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].delay, 300s);
  fire(300s);
  EXPECT_FALSE(fs::exists(copy.folder));
  EXPECT_TRUE(log_.contains("Info: Deleted (delayed) temporary file: " + copy.folder.string()));
}

TEST_F(OpenedCopiesTest, AChangedCopyIsMovedToDownloadsUnderAFreeName) {
  test::writeFile(downloads_ / "Report.docx", "older download");
  test::writeFile(downloads_ / "Report (1).docx", "older download");
  const auto copy = makeCopy();
  // 15 bytes in place of the 8 of "original", so the size gives the change away even if the file
  // system's times are too coarse to do so.
  test::writeFile(copy.file, "the user's work");
  copies_.scheduleDelayedDelete(copy, 300s);
  fire(300s);
  EXPECT_FALSE(fs::exists(copy.folder));
  // "Report.docx" and "Report (1).docx" are taken, so the number goes up to 2, in front of the
  // extension.
  EXPECT_EQ(test::readFile(downloads_ / "Report (2).docx"), "the user's work");
  EXPECT_EQ(test::readFile(downloads_ / "Report.docx"), "older download");
  EXPECT_TRUE(log_.contains("Warning: The copy Report.docx was changed after it was opened; moved to " +
                            (downloads_ / "Report (2).docx").string()));
}

TEST_F(OpenedCopiesTest, AChangedCopyThatCannotBeMovedKeepsItsFolder) {
  const auto copy = makeCopy("Notes");
  // Same size, other time: still a change.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  // Sets only the modification time, to 1000 s after the epoch, and leaves the access time alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.file.c_str(), times, 0), 0);
  // The path is still handed out but the folder is gone, so the move has no target.
  fs::remove_all(downloads_);
  // This application is never marked as ended, which leaves the deadline as the only trigger.
  copies_.scheduleCleanup(copy, std::make_shared<RunningApp>(1, "x.desktop"));
  fire(1800s);
  // With the move failed, this file is the only place that holds the changes, so keeping the
  // folder matters more than tidying up.
  EXPECT_EQ(test::readFile(copy.file), "original");
  EXPECT_TRUE(log_.contains("Error: A changed copy could not be moved out and is kept: " + copy.file.string()));
}

TEST_F(OpenedCopiesTest, AnUnchangedCopyIsSimplyDeleted) {
  const auto copy = makeCopy();
  copies_.finish(copy, false);
  EXPECT_FALSE(fs::exists(copy.folder));
  // An unchanged copy is not worth rescuing; moving it anyway would fill the downloads with files
  // nobody asked for.
  EXPECT_TRUE(fs::is_empty(downloads_));
}

// Given threads for work that blocks, the copies' disk work goes there: the
// deletion after an application's end (reported on the main thread), a
// removal, and the record made before a picked application gets its copy,
// whose launch then comes back to the main thread. Nothing is touched on
// the caller's thread.
TEST_F(OpenedCopiesTest, TheDiskWorkGoesToTheBlockingThreads) {
  // Makes the test's own thread the main one, which the isMainThread check in the launch callback
  // relies on.
  markMainThread();
  std::vector<std::function<void()>> queued;
  // A separate object whose timers do nothing, so no deadline can delete a folder behind the
  // test's back. The last argument collects the blocking work and runs none of it until runQueued.
  OpenedCopies copies([](std::chrono::milliseconds, std::function<void()>) {}, [this] { return now_; },
                      [this] { return std::optional<fs::path>(downloads_); }, OpenedCopies::Timing{},
                      [&](std::function<void()> work) { queued.push_back(std::move(work)); });
  auto runQueued = [&] {
    // Runs the work on another thread, as in real use, and joins it, so the checks afterwards do
    // not race with it. The queue is emptied first, and nothing runs twice.
    std::thread([&] {
      for (auto& work : std::exchange(queued, {})) work();
    }).join();
  };

  const auto ended = makeCopy();
  auto app = std::make_shared<RunningApp>(4242, "writer.desktop");
  copies.scheduleCleanup(ended, app);
  now_ += 10s;
  // The end only queues the deletion, so the folder is still there on the next line.
  app->markTerminated();
  EXPECT_TRUE(fs::exists(ended.folder));
  const auto unused = makeCopy();
  copies.remove(unused.folder);
  EXPECT_TRUE(fs::exists(unused.folder));
  // Built by hand because makeCopy would already call noteOpened, and the record is what
  // noteOpenedThen has to make here.
  OpenedCopy picked{dir_.path() / "open" / "picked", {}};
  picked.file = picked.folder / "Sheet.xlsx";
  fs::create_directories(picked.folder);
  test::writeFile(picked.file, "cells");
  bool launched = false;
  copies.noteOpenedThen(picked, [&] {
    EXPECT_TRUE(isMainThread());
    EXPECT_TRUE(fs::exists(picked.folder / OpenedCopies::kStateFile)) << "launched before the record was made";
    launched = true;
  });
  EXPECT_FALSE(fs::exists(picked.folder / OpenedCopies::kStateFile));
  // One entry each for the deletion after the end, the removal and the record.
  ASSERT_EQ(queued.size(), 3u);

  runQueued();
  EXPECT_FALSE(fs::exists(ended.folder));
  EXPECT_FALSE(fs::exists(unused.folder));
  EXPECT_TRUE(log_.contains("Info: Deleted temporary file: " + ended.folder.string()));
  // The record exists by now, but the launch waits for the main loop, which has not run yet.
  EXPECT_FALSE(launched);
  // The launch was posted to the main loop: it is there to run.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!launched && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(launched);
  // A copy changed meanwhile is still rescued, not lost, from those threads.
  test::writeFile(picked.file, "cells and more");
  // finish works on the calling thread and is done when it returns, as nothing is run from the
  // queue before the next checks. It compares with the record made on the other thread, when the
  // file still held "cells".
  copies.finish(picked, false);
  EXPECT_FALSE(fs::exists(picked.folder));
  EXPECT_EQ(test::readFile(downloads_ / "Sheet.xlsx"), "cells and more");
}

}  // namespace
}  // namespace veltrix
