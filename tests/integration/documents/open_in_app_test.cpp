// The open-in-application endpoint over the real TLS server, reached by an
// independent client with a registered session, opening documents with real
// GIO applications: each road (Office hand-off, the address, a downloaded
// copy, the picker), each refusal, and the copies' folders, which must go
// when their application is done but never with the user's changes.
#include <glib.h>

#include <map>
#include <thread>

#include "child_process.h"
#include "documents/ep_open_in_app.h"
#include "documents/opened_copies.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/file_type_info.h"
#include "foundation/main_thread.h"
#include "foundation/shell_executor.h"
#include "main_context_thread.h"
#include "open_in_app_desktop.h"
#include "server/page_driver.h"
#include "server/script_utils.h"
#include "session_server.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The page's side of a download: files by URL; a URL it does not know fails.
class DownloadingPage : public ScriptHost {
 public:
  // Scripts finish inline, before the call returns, so a caller never waits on this page.
  void executeScript(std::string, std::function<void()> done) override { done(); }
  // Scripts that should yield a value answer nullopt, here and in executeScriptWithResult: the
  // page has nothing to tell.
  void evaluateString(std::string, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void executeScriptWithResult(std::string, std::function<void(std::optional<json>)> done) override {
    done(std::nullopt);
  }
  // Looks the URL up in files and writes the content to filename itself. The answer comes inline,
  // in one of three ways: false for an unknown URL, true without a file for kClaimOnly, true after
  // writing otherwise.
  void download(std::string url, std::string filename, std::function<void(bool)> done) override {
    std::optional<std::string> content;
    {
      // The lock covers only the record and the lookup. It is released before done runs, so a
      // continuation that calls back into this object cannot deadlock.
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so failed attempts count too. An empty downloads() therefore
      // means the page was not asked at all.
      downloads_.push_back({url, filename});
      if (auto it = files.find(url); it != files.end()) content = it->second;
    }
    if (!content) return done(false);
    // A page that claims success without delivering the file.
    if (*content == kClaimOnly) return done(true);
    // The file has to be complete before done(true), because the receiver may look for it at once.
    writeFile(filename, *content);
    done(true);
  }
  // Returns a copy, so the caller can read it while a request adds to the original.
  std::vector<std::pair<std::string, std::string>> downloads() {
    std::lock_guard lock(mutex_);
    return downloads_;
  }
  // Compared with the whole content, so no ordinary test file may hold exactly this text.
  static constexpr const char* kClaimOnly = "<claims success>";
  std::map<std::string, std::string> files;  // set while no request runs

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> downloads_;
};

// A picker the test closes.
class TestPicker : public AppPicker {
 public:
  // Keeps the callback instead of answering it; close() answers later. Returns false while an
  // earlier picker is still open, and then done is dropped without being called.
  bool choose(const std::string& filePath, const std::string& contentType,
              std::function<void(std::optional<std::string>)> done) override {
    std::lock_guard lock(mutex_);
    // Counted before the refusal below, so a test can see that a second request got this far
    // although nothing new was shown.
    ++asked_;
    // A held callback means a picker is open. Returning here leaves path_ and type_ describing the
    // first one.
    if (done_) return false;
    path_ = filePath;
    type_ = contentType;
    done_ = std::move(done);
    return true;
  }
  bool shown() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(done_);
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Both values are read under one lock, so they belong to the same request. They outlast close()
  // and change only with the next accepted choose().
  std::pair<std::string, std::string> shownFor() {
    std::lock_guard lock(mutex_);
    return {path_, type_};
  }
  // Posts the answer to the main thread, so the picker may still count as shown when this returns.
  // nullopt stands for closing without a choice.
  void close(std::optional<std::string> appId) {
    postToMain([this, appId] {
      std::function<void(std::optional<std::string>)> done;
      {
        std::lock_guard lock(mutex_);
        // Exchanging leaves done_ empty for certain, which a plain move from a std::function does
        // not promise. From here shown() is false and choose() accepts again.
        done = std::exchange(done_, nullptr);
      }
      // Called outside the lock, since the callback may lead back into this picker and the mutex
      // is not recursive. With no picker open there is nothing to call.
      if (done) done(appId);
    });
  }

 private:
  std::mutex mutex_;
  int asked_ = 0;
  std::string path_, type_;
  // Set exactly while a picker is open; guarded by mutex_ like the fields above.
  std::function<void(std::optional<std::string>)> done_;
};

// Runs the endpoint in a real server with the GIO fixture applications, while the page, the
// picker, the clock and the folders belong to the test. A test sends a request with open(), then
// watches what the applications recorded, which copy folders exist and what was logged.
class OpenInAppTest : public SessionServerTest {
 protected:
  // The first two default values are a minute, too long to pass in real time during a test; a test
  // gets beyond them by raising offset_.
  OpenInAppTest(OpenedCopies::Timing timing = {60s, 60s, 5s}) : timing_(timing) {}

  void SetUp() override {
    mainLoop_.start();
    // The desktop is shared by all tests of the process, and TearDown leaves the release file
    // behind. Kept, it would let the next stayer end at once.
    fs::remove(gOpenDesktop->release());
    // Records of an earlier test would satisfy recorded() before this test has started anything.
    fs::remove_all(gOpenDesktop->root() / "records");
    fs::create_directories(gOpenDesktop->root() / "records");
    fs::create_directories(downloads_);
    SessionServerTest::SetUp();
    server_->setEmail(kUser);
    fastKeys_ = true;
    // open() and the listener read this session file, so a failed registration stops the test
    // here.
    ASSERT_EQ(registerSession(path("session.json"))["status"], 200);
    // From here on the page's downloads are answered by page_.
    context_->enter({.showWindow = {}, .scripts = page_});
  }

  // Starts from the real GIO desktop and then replaces the parts a test must control, before the
  // whole is moved into the endpoint.
  void addEndPoints() override {
    // The clock is the steady clock plus offset_, read anew at each call, so a test can move time
    // forward while the server runs.
    copies_ = std::make_unique<OpenedCopies>(
        OpenedCopies::mainLoopTimer(blocking_.executor()),
        [this] { return std::chrono::steady_clock::now() + clockOffset(); },
        [this] { return std::optional<fs::path>(downloads_); }, timing_);
    // These are plain pointers to members of the fixture, which must stay alive as long as the
    // endpoint uses them.
    OpenInAppDesktop desktop = EPOpenInApp::gioDesktop(
        {.apps = &apps_, .shell = &shell_, .fileTypes = &fileTypes_, .copies = copies_.get()});
    desktop.copiesFolder = [this] { return std::optional<fs::path>(temp_.path()); };
    // The explicit return type matters: without it the lambda would return a copy, and the
    // reference handed on would dangle. The set is static for the same reason. Its entry is
    // kWebApp without the ".desktop" ending.
    desktop.sharePointApps = []() -> const std::set<std::string>& {
      static const std::set<std::string> apps = {"veltrix-fixture-webapp"};
      return apps;
    };
    desktop.picker = picker_;
    desktop.events = broadcaster_;
    desktop.page = context_;
    server_->registerEndPoint(std::make_shared<EPOpenInApp>(std::move(desktop)));
  }

  // Releases a stayer that still runs, so it does not outlive the test. The main loop stops last,
  // after the base class has taken down its part.
  void TearDown() override {
    writeFile(gOpenDesktop->release(), "");
    SessionServerTest::TearDown();
    mainLoop_.stop();
  }

  std::chrono::milliseconds clockOffset() const { return std::chrono::milliseconds(offset_.load()); }

  // GET /api/open/<encoded url>?address=...&handler=...
  json open(const std::string& url, const std::optional<std::string>& address,
            const std::optional<std::string>& handler = std::nullopt) {
    std::string target = "/api/open/" + encode(url);
    std::string query;
    // An absent address leaves the parameter out altogether, which is a different request from an
    // empty one.
    if (address) query += "address=" + encode(*address);
    if (handler) query += std::string(query.empty() ? "" : "&") + "handler=" + encode(*handler);
    if (!query.empty()) target += "?" + query;
    return client("call", {"--path", target, "--method", "GET", "--session", path("session.json")})[0];
  }

  static std::string encode(const std::string& text) {
    // No reserved characters are exempted and non-ASCII bytes are escaped too. The std::string is
    // built before g_autofree frees the buffer.
    g_autofree char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    return escaped;
  }

  // One entry for each copy that still has its folder. With the error code, a parent folder that
  // does not exist yet gives an empty list instead of an exception.
  std::vector<fs::path> copyFolders() const {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_.path() / "quorvale-open", ec)) folders.push_back(entry.path());
    return folders;
  }

  // nullopt until the application has written its record, which makes it fit for waitFor. The text
  // keeps the newline after the argument.
  static std::optional<std::string> recorded(const std::string& app) {
    std::error_code ec;
    if (!fs::exists(gOpenDesktop->record(app), ec)) return std::nullopt;
    return readFile(gOpenDesktop->record(app));
  }

  OpenedCopies::Timing timing_;
  // Milliseconds added to the clock. Atomic, because the test raises it while the server's side
  // may be reading the time.
  std::atomic<std::int64_t> offset_{0};
  test::MainContextThread mainLoop_;
  std::shared_ptr<DownloadingPage> page_ = std::make_shared<DownloadingPage>();
  std::shared_ptr<PageDriver> context_ = std::make_shared<PageDriver>();
  // The GIO desktop of the fixture applications.
  GioDesktopApps apps_;
  // Built from apps_, so it must stay declared after it; the same holds for fileTypes_.
  ShellExecutor shell_{apps_};
  FileTypeLookup fileTypes_{apps_};
  std::shared_ptr<TestPicker> picker_ = std::make_shared<TestPicker>();
  std::unique_ptr<OpenedCopies> copies_;
  ScopedTempDir temp_;
  // Initialised from temp_, which must stay declared above it.
  fs::path downloads_ = temp_.path() / "Downloads";
};

// The literal is split because the E would otherwise be read as another digit of the hex escape.
// It contains zero bytes, so its length of 20 must be given: a std::string made from the pointer
// alone would end after seven bytes.
constexpr const char* kElf = "\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00";

TEST_F(OpenInAppTest, RefusalsAnswerTheirStatusAndText) {
  // missing.txt is left out on purpose: the page fails for a URL it does not know.
  page_->files = {{"https://files.example/ok.txt", "plain text"},
                  {"https://files.example/claims.txt", DownloadingPage::kClaimOnly},
                  {"https://files.example/elf.txt", std::string(kElf, 20)},
                  {"https://files.example/script.txt", "#!/bin/sh\nrm -rf ~\n"}};
  const struct {
    const char* name;
    std::string target;  // raw, as sent
    int status;
    // null where only the status is checked.
    json body;
  } cases[] = {
      {"no URL", "/api/open/", 400, {{"error", "URL is required"}}},
      {"not a URL", "/api/open/not%20a%20url", 400, {{"error", "Invalid URL format"}}},
      {"a traversal segment", "/api/open/https%3A%2F%2Fh%2Fa/../b", 400, nullptr},
      {"an executable name, whatever the handler", "/api/open/https%3A%2F%2Fh%2Fx?address=https%3A%2F%2Fh%2Fsetup.EXE"
                                                   "&handler=__choose_another_app__",
       400, {{"error", "File type not supported"}}},
      {"a desktop launcher by name", "/api/open/https%3A%2F%2Fh%2Fx?address=https%3A%2F%2Fh%2Fevil.desktop",
       400, {{"error", "File type not supported"}}},
      {"store search without extension", "/api/open/https%3A%2F%2Fh%2Fx?address=https%3A%2F%2Fh%2F"
                                         "&handler=__search_microsoft_store__",
       400, {{"error", "Extension required for store search"}}},
      {"store search without a store", "/api/open/https%3A%2F%2Fh%2Fx?address=https%3A%2F%2Fh%2Fa.txt"
                                       "&handler=__search_microsoft_store__",
       400, {{"error", "Failed to open the App Store"}}},
      {"no address", "/api/open/https%3A%2F%2Fh%2Fx", 400, {{"error", "No handler associated with ."}}},
      {"an address without a path", "/api/open/https%3A%2F%2Fh%2Fx?address=https%3A%2F%2Fh", 400,
       {{"error", "No handler associated with ."}}},
      {"a type nothing opens", "/api/open/https%3A%2F%2Fh%2Fx?address=https%3A%2F%2Fh%2Fa.zzqv", 400,
       {{"error", "No handler associated with .zzqv"}}},
      {"the page cannot download", "/api/open/https%3A%2F%2Ffiles.example%2Fmissing.txt?address=https%3A%2F%2Fh%2Fa.txt",
       400, {{"error", "File type not supported"}}},
      {"the page claims a file it did not write",
       "/api/open/https%3A%2F%2Ffiles.example%2Fclaims.txt?address=https%3A%2F%2Fh%2Fa.txt", 400,
       {{"error", "File type not supported"}}},
      {"a program named as text", "/api/open/https%3A%2F%2Ffiles.example%2Felf.txt?address=https%3A%2F%2Fh%2Fa.txt",
       400, {{"error", "File type not supported"}}},
      {"a script named as text",
       "/api/open/https%3A%2F%2Ffiles.example%2Fscript.txt?address=https%3A%2F%2Fh%2Fa.txt", 400,
       {{"error", "File type not supported"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent without open(), whose encoding would turn the "/../" of the traversal case into
    // harmless text.
    const json answer = client("call", {"--path", c.target, "--method", "GET", "--session", path("session.json")})[0];
    EXPECT_EQ(answer["status"], c.status);
    if (!c.body.is_null()) {
      EXPECT_EQ(answer["body"], c.body);
    }
    // Whatever failed left no copy behind and started nothing.
    EXPECT_TRUE(copyFolders().empty());
  }
  // The stayer is the default for text/plain, so a refused .txt that was opened after all would
  // have left its record here.
  EXPECT_FALSE(recorded("stayer"));
  EXPECT_TRUE(log_.contains("Warning: Open in app refused: an executable type: setup.EXE"));
  EXPECT_TRUE(log_.contains("Error: Download reported success but file is missing: "));
  // Once for elf.txt and once for script.txt; the two failed downloads are not counted here.
  EXPECT_EQ(log_.count("Warning: Open in app refused: the download holds a program or an installer"), 2u);
  EXPECT_TRUE(log_.contains("Error: Invalid URL format: not a url"));
}

TEST_F(OpenInAppTest, AnOfficeDocumentOnSharePointIsHandedToOfficeByUrl) {
  const json answer = open("https://files.example/r.docx?tempauth=s3kr1t",
                           "https://contoso.sharepoint.com/sites/a/Report Q1.docx");
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], (json{{"success", true}, {"message", "Opened via ms-word"}}));
  ASSERT_TRUE(waitFor([] { return recorded("office").has_value(); }));
  // The address goes out with its space escaped as %20; the final newline comes from the recording
  // script.
  EXPECT_EQ(*recorded("office"), "ms-word:ofe|u|https://contoso.sharepoint.com/sites/a/Report%20Q1.docx\n");
  EXPECT_TRUE(page_->downloads().empty());
  EXPECT_TRUE(log_.contains("Info: Received request to open URL: https://files.example/r.docx with address: "
                            "https://contoso.sharepoint.com/sites/a/Report Q1.docx, handler: (default)"));
  // The token travels in the download URL's query, which the log line above shows cut off.
  EXPECT_FALSE(log_.contains("s3kr1t")) << log_.joined();
}

TEST_F(OpenInAppTest, AnUntrustedHostOrAnUnknownHandlerGetsACopyInstead) {
  page_->files = {{"https://files.example/r.docx", "docx bytes"}};
  const struct {
    const char* name;
    const char* address;
    std::optional<std::string> handler;
  } cases[] = {
      {"another host", "https://contoso.sharepoint.com.evil.example/Report.docx", std::nullopt},
      {"plain http", "http://contoso.sharepoint.com/Report.docx", std::nullopt},
      // Hosts that read as SharePoint only once decoded.
      {"an escaped @ in the host", "https://evil.example%40contoso.sharepoint.com/Report.docx", std::nullopt},
      {"an escaped dot in the host", "https://contoso%2Esharepoint.com/Report.docx", std::nullopt},
      {"a full-width dot in the host", "https://contoso.sharepoint\uFF0Ecom/Report.docx", std::nullopt},
      {"an application the type does not list", "https://contoso.sharepoint.com/Report.docx", "/usr/bin/evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case opens the same application, so an old record would end the wait below too early.
    fs::remove(gOpenDesktop->record("writer"));
    const json answer = open("https://files.example/r.docx", c.address, c.handler);
    EXPECT_EQ(answer["status"], 200);
    ASSERT_TRUE(waitFor([] { return recorded("writer").has_value(); }));
    // Drops the newline after the argument, leaving the path of the copy.
    const std::string file = recorded("writer")->substr(0, recorded("writer")->size() - 1);
    EXPECT_EQ(answer["body"], (json{{"success", true}, {"message", "Opened URL: " + file}}));
    // The name comes from the address, not from r.docx in the download URL.
    EXPECT_EQ(fs::path(file).filename(), "Report.docx");
    // Each copy lies in a folder of its own: quorvale-open/<folder>/Report.docx.
    EXPECT_EQ(fs::path(file).parent_path().parent_path(), temp_.path() / "quorvale-open");
    EXPECT_EQ(readFile(file), "docx bytes");
  }
  EXPECT_FALSE(recorded("office"));
}

// The web application's Exec line takes %u and the fixture lists it in sharePointApps, so the
// address itself is passed on and no copy is made.
TEST_F(OpenInAppTest, AnApplicationThatTakesAddressesGetsTheAddress) {
  const json answer = open("https://files.example/d.odt", "https://contoso.sharepoint.com/Plan.odt");
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], (json{{"success", true}, {"message", "Opened URL: https://contoso.sharepoint.com/Plan.odt"}}));
  ASSERT_TRUE(waitFor([] { return recorded("webapp").has_value(); }));
  EXPECT_EQ(*recorded("webapp"), "https://contoso.sharepoint.com/Plan.odt\n");
  EXPECT_TRUE(page_->downloads().empty());
  EXPECT_TRUE(copyFolders().empty());
}

TEST_F(OpenInAppTest, ACopyGoesWhenItsApplicationQuitsButTheUsersChangesStay) {
  page_->files = {{"https://files.example/n.txt", "notes"}};
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    // The first round's release file would end the second round's stayer at once.
    fs::remove(gOpenDesktop->release());
    fs::remove(gOpenDesktop->record("stayer"));
    const json answer = open("https://files.example/n.txt", "https://h/Notes.txt");
    ASSERT_EQ(answer["status"], 200);
    ASSERT_TRUE(waitFor([] { return recorded("stayer").has_value(); }));
    const fs::path file = recorded("stayer")->substr(0, recorded("stayer")->size() - 1);
    // Exactly one folder, so the first round's copy is really gone when the second round begins.
    ASSERT_EQ(copyFolders(), std::vector<fs::path>{file.parent_path()});
    if (changed) writeFile(file, "notes and the user's work");
    // Long past the launcher's moments, the application quits.
    offset_ += 60'000;
    // The clock is moved before the application may end, because an early end would be taken for a
    // launcher's and would not delete the copy. The stayer checks for this file every 0.05
    // seconds.
    writeFile(gOpenDesktop->release(), "");
    ASSERT_TRUE(waitFor([&] { return log_.contains("Info: Deleted temporary file: " + file.parent_path().string()); }));
    EXPECT_FALSE(fs::exists(file.parent_path()));
  }
  // Only the second round changed its copy; its folder went as well, but the content was first
  // moved to the downloads folder.
  EXPECT_EQ(readFile(downloads_ / "Notes.txt"), "notes and the user's work");
  EXPECT_EQ(log_.count("Warning: The copy Notes.txt was changed after it was opened; moved to "), 1u);
}

TEST_F(OpenInAppTest, ThePickerOpensTheCopyWithTheUsersChoice) {
  page_->files = {{"https://files.example/n.txt", "notes"}};
  // The listener must be connected before the first request, or the event of the closing picker
  // could pass unheard.
  auto listener = std::make_unique<ChildProcess>(clientArgs("listen", {"--session", path("session.json")}));
  ASSERT_EQ(json::parse(*listener->readLine()), (json{{"upgrade", 101}}));
  ASSERT_TRUE(waitFor([&] { return broadcaster_->clientCount() == 1; }));

  // Without an address the copy is called "Document".
  json answer = open("https://files.example/n.txt", std::nullopt, "__choose_another_app__");
  EXPECT_EQ(answer["status"], 200);
  ASSERT_TRUE(waitFor([&] { return picker_->shown(); }));
  const auto [file, type] = picker_->shownFor();
  EXPECT_EQ(answer["body"], (json{{"success", true}, {"pickerShown", true}, {"message", "Showing picker for: " + file}}));
  EXPECT_EQ(fs::path(file).filename(), "Document");
  EXPECT_EQ(type, "text/plain");

  // A second request while the picker is shown gives up its own copy.
  answer = open("https://files.example/n.txt", "https://h/Other.txt", "__choose_another_app__");
  EXPECT_EQ(answer["status"], 200);
  // The count alone could be seen before the refused copy is removed, so both are awaited. The
  // folder that remains belongs to the open picker.
  ASSERT_TRUE(waitFor([&] { return picker_->asked() == 2 && copyFolders().size() == 1; }));

  picker_->close(test::DesktopFixture::kEditor);
  // Parsed twice: the client prints a JSON object for each message, and its "text" is the event,
  // itself JSON.
  EXPECT_EQ(json::parse(json::parse(*listener->readLine())["text"].get<std::string>()),
            (json{{"type", "openWithPickerClosed"}, {"payload", nullptr}}));
  ASSERT_TRUE(waitFor([] { return recorded("editor").has_value(); }));
  // The default for this type is the stayer, so a record from the editor shows that the choice
  // decided. The path is the first request's copy, not Other.txt.
  EXPECT_EQ(*recorded("editor"), file + "\n");

  // Closed without a choice: the event, and the copy is gone at once.
  answer = open("https://files.example/n.txt", "https://h/Third.txt", "__choose_another_app__");
  // This one is accepted, since close() emptied the picker; shownFor() then names the third copy.
  ASSERT_TRUE(waitFor([&] { return picker_->asked() == 3; }));
  const fs::path third = picker_->shownFor().first;
  picker_->close(std::nullopt);
  EXPECT_EQ(json::parse(json::parse(*listener->readLine())["text"].get<std::string>())["type"], "openWithPickerClosed");
  EXPECT_TRUE(waitFor([&] { return !fs::exists(third.parent_path()); }));
}

// Deadlines short enough to pass within a test.
class OpenInAppDeadlineTest : public OpenInAppTest {
 protected:
  OpenInAppDeadlineTest() : OpenInAppTest({1500ms, 1500ms, 5s}) {}
};

TEST_F(OpenInAppDeadlineTest, ALauncherThatEndsAtOnceLeavesTheCopyToTheDeadline) {
  page_->files = {{"https://files.example/r.docx", "docx bytes"}};
  // Taken before the request, so the time measured below cannot come out shorter than the copy's
  // life.
  const auto asked = std::chrono::steady_clock::now();
  const json answer = open("https://files.example/r.docx", "https://h/Report.docx");
  ASSERT_EQ(answer["status"], 200);
  ASSERT_TRUE(waitFor([] { return recorded("writer").has_value(); }));
  // The writer has already recorded its argument, yet the copy is still there.
  ASSERT_EQ(copyFolders().size(), 1u);
  const fs::path folder = copyFolders()[0];
  // The writer ends at once: a launcher, whose end deletes nothing.
  ASSERT_TRUE(waitFor([&] { return log_.contains("Info: Deleted temporary file: " + folder.string()); }, 20s));
  // 100 ms below the 1500 ms deadline, as slack. A deletion caused by the writer's end would come
  // far sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1400ms);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace veltrix::test
