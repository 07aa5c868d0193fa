// The documents endpoints over the real TLS server, reached by an
// independent client with a registered session: statuses and bodies, what
// reaches the page, and what an attacker's input cannot make them do.
#include <glib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop_fixture.h"
#include "documents/ep_file_type.h"
#include "documents/ep_shell.h"
#include "documents/save_grants.h"
#include "documents_test_env.h"
#include "foundation/concurrency_limit.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/file_type_info.h"
#include "foundation/icon_renderer.h"
#include "foundation/main_thread.h"
#include "main_context_thread.h"
#include "pageroutes/page_endpoints.h"
#include "server/page_driver.h"
#include "server/script_utils.h"
#include "session_server.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The page as the endpoints drive it: every script recorded; results by the
// page function a script calls.
class FakePage : public ScriptHost {
 public:
  // Calls `done` on the calling thread before returning, so a caller must not hold a lock that its
  // callback needs.
  void executeScript(std::string script, std::function<void()> done) override {
    record(script);
    done();
  }
  // Records the script but has no value to give. Only executeScriptWithResult() consults
  // `results`.
  void evaluateString(std::string script, std::function<void(std::optional<std::string>)> done) override {
    record(script);
    done(std::nullopt);
  }
  // Picks the answer by looking for each key of `results` inside the script text, so the key
  // "__do__scanStatus" also matches "JSON.stringify(__do__scanStatus());". If several keys match,
  // the last in map order wins. No match gives nullopt, the same as an entry that holds nullopt: a
  // page without the function.
  void executeScriptWithResult(std::string script, std::function<void(std::optional<json>)> done) override {
    record(script);
    std::optional<json> result;
    {
      // The lock ends with this block, before `done` runs. The mutex is not recursive, so a
      // callback that came back to this page would otherwise block on it.
      std::lock_guard lock(mutex_);
      for (const auto& [function, value] : results) {
        if (script.find(function) != std::string::npos) result = value;
      }
    }
    done(result);
  }
  void download(std::string url, std::string, std::function<void(bool)> done) override {
    record("download " + url);
    done(false);
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // Drops the prepared answers together with the scripts, so a test has to fill `results` after
  // this call, not before it.
  void clear() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    results.clear();
  }
  // Set while no request runs.
  std::map<std::string, std::optional<json>> results;

 private:
  // Takes `mutex_` itself; callers must not hold it already.
  void record(const std::string& script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
};

// The main window as the page's session brings it forward.
struct FakeApp {
  // Counts only calls that arrive on the main thread. A call from another thread leaves the
  // counter as it was, so the count a test expects also proves that the endpoint changed threads.
  void showWindow() {
    if (isMainThread()) ++shownOnMain;
  }
  // Atomic because the main loop's thread increments it while the test body reads it.
  std::atomic<int> shownOnMain{0};
};

// Icons that render as "png(<icon>)"; with `hold` set, every rendering waits
// until it is released, so that a test sees how many run at once.
class GatedRenderer : public IconRenderer {
 public:
  // Returns one entry per icon, in the order given, with nullopt for an empty name or for every
  // icon while the renderer is broken. The wait gives up the mutex, so several calls can be inside
  // together, and `inside_` counts them until they are let go.
  std::vector<std::optional<std::string>> renderBase64Png(const std::vector<std::string>& icons) override {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    --inside_;
    std::vector<std::optional<std::string>> out;
    for (const auto& icon : icons) {
      // `broken_` is read after the wait, so a change made while renderings are held applies to
      // them too.
      out.push_back(icon.empty() || broken_ ? std::nullopt : std::optional<std::string>("png(" + icon + ")"));
    }
    return out;
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    // Wakes every held rendering; each one checks `hold_` again, so hold(true) wakes them without
    // letting them through.
    changed_.notify_all();
  }
  void setBroken(bool broken) {
    std::lock_guard lock(mutex_);
    broken_ = broken;
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool broken_ = false;
  int inside_ = 0;
};

// Leaves "/" as it is and escapes every other reserved character and all non-ASCII bytes, so "+"
// becomes "%2B" and "é" becomes "%C3%A9". The returned string is a copy, made before the GLib
// buffer is freed.
std::string percentEncode(const std::string& text) {
  g_autofree char* escaped = g_uri_escape_string(text.c_str(), "/", FALSE);
  return escaped;
}

// Runs the endpoints against fakes for the page, the window, the icon renderer and the desktop's
// open and reveal actions, while the save ledger and the file type lookup are the real ones. Tests
// prepare the fakes, send a request through call(), then compare the answer with what the fakes
// recorded.
class DocumentsEndpointsTest : public SessionServerTest {
 protected:
  // The main loop starts before the base fixture and, in TearDown(), stops after it, so a request
  // that hops to the main thread finds the loop running. The session file written here is the one
  // call() passes to the client.
  void SetUp() override {
    mainLoop_.start();
    SessionServerTest::SetUp();
    server_->setEmail(kUser);
    fastKeys_ = true;
    ASSERT_EQ(registerSession(path("session.json"))["status"], 200);
    enterPage(page_);
  }

  void addEndPoints() override {
    // The shell endpoint shares `ledger_` with saveAs(), so what a test saves is what the endpoint
    // knows. Its two desktop actions only record "open <path>" or "show <path>"; nothing is
    // launched.
    server_->registerEndPoint(std::make_shared<EPShell>(
        ledger_, EPShell::Desktop{[this](const std::string& p) { record("open " + p); },
                                  [this](const std::string& p) { record("show " + p); }}));
    server_->registerEndPoint(std::make_shared<EPApp>(context_));
    server_->registerEndPoint(std::make_shared<EPNavigate>(context_));
    // The fixture keeps `fileTypeQueries_` itself so that a test can read how many requests wait
    // at its limit.
    server_->registerEndPoint(std::make_shared<EPFileType>(lookup_, fileTypeQueries_));
    server_->registerEndPoint(std::make_shared<EPScanRun>(context_));
    server_->registerEndPoint(std::make_shared<EPScanStatus>(context_));
    server_->registerEndPoint(std::make_shared<EPSettingsRefresh>(context_));
  }

  void TearDown() override {
    // A test that stops early while holding the renderer leaves requests blocked in it. They are
    // released first, so that the base teardown does not have to wait for them.
    renderer_->hold(false);
    SessionServerTest::TearDown();
    mainLoop_.stop();
  }

  // One request with a fresh session token: {"status", "body", "contentType"}.
  json call(const std::string& target, const std::string& method = "GET",
            const std::optional<std::string>& body = std::nullopt, bool withSession = true) {
    std::vector<std::string> args = {"--path", target, "--method", method};
    if (withSession) args.insert(args.end(), {"--session", path("session.json")});
    if (body) {
      // Every call reuses the same body file, so two calls with bodies must not run at the same
      // time.
      writeFile(path("body"), *body);
      args.insert(args.end(), {"--body-file", path("body")});
    }
    return client("call", args)[0];
  }

  // Saves `file` through the ledger as the save panel's page would.
  void saveAs(const fs::path& file, const std::string& base64 = "aGk=") {
    // Goes through the ledger's full sequence: a grant for the path, one chunk, then the
    // "complete" notice. The file counts as saved only after the last step. The default chunk
    // "aGk=" is base64 for "hi".
    ledger_.issue(&pageIdentity_, file.string(), SaveKind::saveAs);
    std::promise<std::optional<bool>> done;
    ledger_.write(&pageIdentity_, file.string(), base64, [](bool) {});
    // The callback refers to the local `done`; waiting for its value on the next line keeps the
    // promise alive until it is set.
    ledger_.notify(&pageIdentity_, file.string(), "complete", [&](auto ok) { done.set_value(ok); });
    // A fatal assertion in a helper leaves only the helper, so the calling test goes on after a
    // failed save.
    ASSERT_EQ(done.get_future().get(), true);
  }

  void record(const std::string& what) {
    std::lock_guard lock(desktopMutex_);
    desktop_.push_back(what);
  }
  // Hands over the recorded actions and empties the list, so each call reports only what happened
  // since the last one.
  std::vector<std::string> desktop() {
    std::lock_guard lock(desktopMutex_);
    return std::exchange(desktop_, {});
  }

  test::MainContextThread mainLoop_;
  std::shared_ptr<FakePage> page_ = std::make_shared<FakePage>();
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  // The main page enters with the fake app's window and `page`'s scripts.
  void enterPage(std::weak_ptr<ScriptHost> page) {
    // The callback shares ownership of the fake window, but the page is passed as a weak pointer:
    // `page_` keeps the usual one alive, and a test can let its own page expire.
    context_->enter({.showWindow = [app = app_] { app->showWindow(); }, .scripts = std::move(page)});
  }

  std::shared_ptr<PageDriver> context_ = std::make_shared<PageDriver>();
  std::shared_ptr<GatedRenderer> renderer_ = std::make_shared<GatedRenderer>();
  GioDesktopApps apps_;
  // Built from `apps_` and `renderer_`, so it has to be declared after both: members are
  // initialized in the order of declaration.
  FileTypeLookup lookup_{apps_, renderer_};
  FileTypeQueries fileTypeQueries_;
  SaveGrants ledger_;
  // Only the address matters: it stands for the page in every ledger call, and a grant is issued,
  // written and completed under the same one.
  const int pageIdentity_ = 0;
  std::mutex desktopMutex_;
  std::vector<std::string> desktop_;
};

TEST_F(DocumentsEndpointsTest, AppEndpoint) {
  static const struct {
    const char* path;
    bool withApp;
    int status;
    json body;
  } kCases[] = {
      {"/api/app/OpenWindow", true, 400, {{"error", "unknown action"}}},
      {"/api/app/openwindow", false, 400, {{"error", "app is not available"}}},
      {"/api/app/openwindow", true, 200, {{"message", "window opened"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    if (c.withApp) {
      enterPage(page_);
    } else {
      // Entering an empty page and leaving it at once replaces the fixture's page and then removes
      // the replacement, so no page is present.
      context_->leave(context_->enter({}));
    }
    // The app routes need no session, only a loopback peer.
    const json answer = call(c.path, "GET", std::nullopt, false);
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["body"], c.body);
    EXPECT_EQ(answer["contentType"], "application/json");
  }
  // Of the three cases only the last reaches the window: the first fails on its capital letters,
  // the second has no app.
  EXPECT_EQ(app_->shownOnMain, 1);
  // The action is logged as it was received, even though it is then refused.
  EXPECT_TRUE(log_.contains("Info: Received request for app: OpenWindow"));
}

// Each accepted body becomes one call with the url, the expansion and the dirty flag, in that
// order. Missing or mistyped url and flag fall back to "" and true, while an expansion that is
// neither null nor an object refuses the whole request. Quotes in the input must stay escaped
// inside their literal, or the text would end the string and run as script.
TEST_F(DocumentsEndpointsTest, NavigateHandsThePageOneCallWhoseArgumentsAreLiterals) {
  // The flag rows differ on purpose: the text "no" is not usable and leaves the default true,
  // whereas the number 0 counts as false.
  static const struct {
    const char* name;
    std::optional<std::string> body;
    int status;
    std::string url;
    std::optional<std::string> script;  // none: the page is not called
  } kCases[] = {
      {"no body", std::nullopt, 200, "", R"(__do__navigate("", null, true);)"},
      {"an array", "[1, 2]", 200, "", R"(__do__navigate("", null, true);)"},
      {"url a number", R"({"url": 5})", 200, "", R"(__do__navigate("", null, true);)"},
      {"settingsDirty text", R"({"url": "/a", "settingsDirty": "no"})", 200, "/a",
       R"(__do__navigate("/a", null, true);)"},
      {"settingsDirty 0", R"({"url": "/a", "settingsDirty": 0})", 200, "/a", R"(__do__navigate("/a", null, false);)"},
      {"expansion null", R"({"url": "/a", "expansion": null})", 200, "/a", R"(__do__navigate("/a", null, true);)"},
      {"expansion an object", R"({"url": "/a", "expansion": {"ids": [1, "x"]}})", 200, "/a",
       R"(__do__navigate("/a", {"ids":[1,"x"]}, true);)"},
      {"a quote in the url", R"({"url": "/a\"); steal(\""})", 200, "/a\"); steal(\"",
       R"(__do__navigate("/a\"); steal(\"", null, true);)"},
      {"script in the expansion", R"({"expansion": {"k\"": "\u2028</script>"}})", 200, "",
       "__do__navigate(\"\", {\"k\\\"\":\"\\u2028</script>\"}, true);"},
      {"expansion a string", R"({"url": "/a", "expansion": "x"})", 400, "", std::nullopt},
      {"expansion a number", R"({"expansion": 3})", 400, "", std::nullopt},
      {"not JSON", "{url:", 400, "", std::nullopt},
      {"a bare string", R"("text")", 400, "", std::nullopt},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), 400, "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Forgets the scripts of the previous case, so the checks below see only this request's.
    page_->clear();
    const json answer = call("/api/navigate", "POST", c.body);
    EXPECT_EQ(answer["status"], c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer["body"], (json{{"success", true}, {"url", c.url}}));
    } else {
      EXPECT_EQ(answer["body"], (json{{"error", "Invalid JSON body"}}));
    }
    const auto scripts = page_->scripts();
    if (c.script) {
      // Fatal, because the next line reads the first element.
      ASSERT_EQ(scripts.size(), 1u);
      EXPECT_EQ(scripts[0], *c.script);
    } else {
      EXPECT_TRUE(scripts.empty());
    }
  }
  // An empty url is logged as "<home>".
  EXPECT_TRUE(log_.contains("Info: Received request to navigate to: <home> (settingsDirty=true)"));
  EXPECT_TRUE(log_.contains("Error: EPNavigate: invalid JSON body: "));
}

TEST_F(DocumentsEndpointsTest, HugeBodiesAreRefusedBeforeParsing) {
  // 2 << 20 is 2,097,152 characters, and the brackets and quotes add 4 more. The text is valid
  // JSON, so only its size can be the reason for the refusal; a parse error would give 400.
  const std::string huge = "[\"" + std::string(2 << 20, 'a') + "\"]";
  for (const char* route : {"/api/navigate", "/api/scan/run"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(call(route, "POST", huge)["status"], 413);
  }
  EXPECT_TRUE(page_->scripts().empty());
}

// A scope object travels as JSON text inside a script literal, so its quotes are escaped twice:
// the value a"b appears as a\\\"b in the script. A trigger that is not text becomes "Remote", and
// a scope that is not an object becomes null.
TEST_F(DocumentsEndpointsTest, ScanRun) {
  static const struct {
    const char* name;
    std::optional<std::string> body;
    std::optional<json> pageAnswer;
    std::string script;
    json answer;
  } kCases[] = {
      {"no body", std::nullopt, json("started"), R"(__do__runScan("Remote", null);)",
       {{"success", true}, {"status", "started"}}},
      {"a scope object", R"({"trigger": "Ribbon", "scope": {"folder": "a\"b"}})", json("ok"),
       R"(__do__runScan("Ribbon", "{\"folder\":\"a\\\"b\"}");)", {{"success", true}, {"status", "ok"}}},
      {"a scope array", R"({"trigger": 7, "scope": [1]})", json("ok"), R"(__do__runScan("Remote", null);)",
       {{"success", true}, {"status", "ok"}}},
      {"the page answers a number", "{}", json(3), R"(__do__runScan("Remote", null);)",
       {{"success", false}, {"error", "bridge_missing"}}},
      {"the page lacks the function", "{}", std::nullopt, R"(__do__runScan("Remote", null);)",
       {{"success", false}, {"error", "bridge_missing"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    page_->clear();
    // Has to follow clear(), which empties `results`. Storing nullopt here plays a page without
    // the function.
    page_->results["__do__runScan"] = c.pageAnswer;
    const json answer = call("/api/scan/run", "POST", c.body);
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["body"], c.answer);
    EXPECT_EQ(page_->scripts(), std::vector<std::string>{c.script});
  }
  EXPECT_TRUE(log_.contains("Info: Received request to run a scan (trigger=Remote, scope=nil)"));
  EXPECT_TRUE(log_.contains("Error: EPScanRun: hosted web app does not expose the scan bridge"));
  // A malformed body is an error of its own, reported before any question of what the page can do.
  EXPECT_EQ(call("/api/scan/run", "POST", "{")["body"], (json{{"error", "Invalid JSON body"}}));
}

// The page answers with text that holds JSON, which the endpoint parses itself. json(R"(...)")
// therefore builds a JSON string here, not an object.
TEST_F(DocumentsEndpointsTest, ScanStatusAndSettingsRefresh) {
  static const struct {
    const char* name;
    std::optional<json> status;
    // Known fields are copied only when they have the right type: "yes" for isScanning becomes
    // false, a numeric stage is left out, and "extra" is dropped. Text that does not hold an
    // object counts as no status at all.
    json answer;
  } kStatus[] = {
      {"scanning", json(R"({"isScanning": true, "stage": "files", "trigger": "Remote", "extra": 1})"),
       {{"success", true}, {"available", true}, {"isScanning", true}, {"stage", "files"}, {"trigger", "Remote"}}},
      {"mistyped fields", json(R"({"isScanning": "yes", "stage": 3})"),
       {{"success", true}, {"available", true}, {"isScanning", false}}},
      {"null", json("null"), {{"success", true}, {"available", false}, {"isScanning", false}}},
      {"an array", json("[1]"), {{"success", true}, {"available", false}, {"isScanning", false}}},
      {"not text", json(5), {{"success", true}, {"available", false}, {"isScanning", false}}},
      {"nothing", std::nullopt, {{"success", true}, {"available", false}, {"isScanning", false}}},
  };
  for (const auto& c : kStatus) {
    SCOPED_TRACE(c.name);
    page_->clear();
    page_->results["__do__scanStatus"] = c.status;
    const json answer = call("/api/scan/status");
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["body"], c.answer);
    EXPECT_EQ(page_->scripts(), std::vector<std::string>{"JSON.stringify(__do__scanStatus());"});
  }

  // Only the exact text "accepted" is a success; a different capital or another type is treated
  // like a page without the function.
  static const struct {
    std::optional<json> pageAnswer;
    json answer;
  } kRefresh[] = {
      {json("accepted"), {{"success", true}}},
      {json("Accepted"), {{"success", false}, {"error", "bridge_missing"}}},
      {json(1), {{"success", false}, {"error", "bridge_missing"}}},
      {std::nullopt, {{"success", false}, {"error", "bridge_missing"}}},
  };
  for (const auto& c : kRefresh) {
    SCOPED_TRACE(c.answer.dump());
    page_->clear();
    page_->results["__do__refreshSettings"] = c.pageAnswer;
    // The body is never read, whatever it holds.
    const json answer = call("/api/settings/refresh", "POST", "not JSON at all");
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["body"], c.answer);
    EXPECT_EQ(page_->scripts(), std::vector<std::string>{"__do__refreshSettings();"});
  }
  // The three rows that are not "accepted" log this line once each.
  EXPECT_EQ(log_.count("Error: EPSettingsRefresh: hosted web app does not expose the refresh bridge"), 3u);
}

// Requests still get an ordinary answer when no page can take them. Navigation even reports
// success, while a scan or a refresh names the missing bridge.
TEST_F(DocumentsEndpointsTest, WithoutThePageNothingFailsLoudly) {
  context_->leave(context_->enter({}));
  EXPECT_EQ(call("/api/navigate", "POST", R"({"url": "/x"})")["body"], (json{{"success", true}, {"url", "/x"}}));
  EXPECT_EQ(call("/api/scan/run", "POST")["body"], (json{{"success", false}, {"error", "bridge_missing"}}));
  EXPECT_EQ(call("/api/scan/status")["body"], (json{{"success", true}, {"available", false}, {"isScanning", false}}));
  EXPECT_EQ(call("/api/settings/refresh", "POST")["body"], (json{{"success", false}, {"error", "bridge_missing"}}));
  // A main web view that has gone away is the same as none.
  auto gone = std::make_shared<FakePage>();
  enterPage(gone);
  // Drops the only strong reference, so the pointer held by the page driver expires.
  gone.reset();
  EXPECT_EQ(call("/api/scan/run", "POST")["body"], (json{{"success", false}, {"error", "bridge_missing"}}));
}

// With a session, a navigate request without a body gets 200 and the shell request gets 403. The
// 401 for each therefore shows that the session is checked before the endpoint does its work.
TEST_F(DocumentsEndpointsTest, EveryRouteButTheAppsNeedsASession) {
  for (const auto& [target, method] : std::vector<std::pair<std::string, std::string>>{
           {"/api/navigate", "POST"}, {"/api/scan/run", "POST"}, {"/api/scan/status", "GET"},
           {"/api/settings/refresh", "POST"}, {"/api/shell/openfile?path=/etc/passwd", "GET"},
           {"/api/filetype/docx", "GET"}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call(target, method, std::nullopt, false)["status"], 401);
  }
  EXPECT_TRUE(page_->scripts().empty());
  EXPECT_TRUE(desktop().empty());
}

// Prepares four states of a path: saved, saved but executable, completed as a staged download, and
// granted without completion. Only the first two count as saved here, and the executable one may
// be revealed but not opened.
TEST_F(DocumentsEndpointsTest, ShellOpensOrRevealsOnlyFilesSavedHere) {
  const fs::path folder = scratch_.path() / "Saved";
  const fs::path saved = folder / "caf\xc3\xa9 a+b.txt";
  saveAs(saved);
  const fs::path program = folder / "setup.exe";
  saveAs(program);
  const fs::path staged = folder / "staged.txt";
  ledger_.issue(&pageIdentity_, staged.string(), SaveKind::staged);
  ledger_.notify(&pageIdentity_, staged.string(), "complete", [](auto) {});
  const fs::path granted = folder / "granted-only.txt";
  ledger_.issue(&pageIdentity_, granted.string(), SaveKind::saveAs);
  // Unlike saveAs(), the staged notice above passes a callback that signals nothing, so sync()
  // stands between these ledger calls and the first request.
  ledger_.sync();

  // Names the saved file in another way: "e" followed by the combining accent U+0301 instead of
  // the single character U+00E9, and a detour through "./x/..". The request must still match, and
  // the desktop must receive the path as it was saved.
  const std::string decomposedDotted = (folder / "." / "x" / ".." / "cafe\xcc\x81 a+b.txt").string();
  static const auto q = [](const std::string& p) { return "?path=" + percentEncode(p); };
  const struct {
    std::string name;
    std::string target;
    int status;
    std::optional<json> body;  // none: an empty body
    std::vector<std::string> desktop;
  } cases[] = {
      {"no path", "/api/shell/openfile", 400, std::nullopt, {}},
      {"capitals", "/api/shell/OpenFile" + q(saved), 400, json{{"error", "Failed to execute command: OpenFile"}}, {}},
      {"unknown command", "/api/shell/delete" + q(saved), 400, json{{"error", "Failed to execute command: delete"}},
       {}},
      {"saved", "/api/shell/openfile" + q(saved), 200, json{{"message", "Command executed: openfile"}},
       {"open " + saved.string()}},
      {"another written form", "/api/shell/showinfolder" + q(decomposedDotted), 200,
       json{{"message", "Command executed: showinfolder"}}, {"show " + saved.string()}},
      // "+" in a query reads as a space: a client that does not encode it
      // names another file.
      {"an unencoded +", "/api/shell/openfile?path=" + percentEncode(saved.string()).replace(
                                                         percentEncode(saved.string()).find("%2B"), 3, "+"),
       403, json{{"error", "Not a saved file"}}, {}},
      {"never saved", "/api/shell/openfile" + q("/etc/passwd"), 403, json{{"error", "Not a saved file"}}, {}},
      {"traversal to an unsaved file", "/api/shell/openfile" + q(folder.string() + "/../../../../etc/passwd"), 403,
       json{{"error", "Not a saved file"}}, {}},
      {"a staged download", "/api/shell/openfile" + q(staged), 403, json{{"error", "Not a saved file"}}, {}},
      {"granted, never completed", "/api/shell/showinfolder" + q(granted), 403, json{{"error", "Not a saved file"}},
       {}},
      {"a program to open", "/api/shell/openfile" + q(program), 403, json{{"error", "File type not supported"}}, {}},
      {"a program to reveal", "/api/shell/showinfolder" + q(program), 200,
       json{{"message", "Command executed: showinfolder"}}, {"show " + program.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = call(c.target);
    EXPECT_EQ(answer["status"], c.status);
    if (c.body) {
      EXPECT_EQ(answer["body"], *c.body);
    } else {
      // No body also means no content type.
      EXPECT_TRUE(answer["body"].is_null()) << answer.dump();
      EXPECT_TRUE(answer["contentType"].is_null()) << answer.dump();
    }
    // A refused request has to leave this list empty, so a right status with a wrong action still
    // fails.
    EXPECT_EQ(desktop(), c.desktop);
  }
  EXPECT_TRUE(log_.contains("Warning: Shell command openfile refused: not a file saved here: /etc/passwd"));
  EXPECT_TRUE(log_.contains("Warning: Shell command openfile refused: an executable type: " + program.string()));
}

// All files are saved properly and their names say nothing about the type, so the content alone
// decides between 403 and 200.
TEST_F(DocumentsEndpointsTest, OpenFileRefusesProgramsByContent) {
  const fs::path folder = scratch_.path() / "Saved";
  static const struct {
    const char* name;
    std::string content;
    bool refused;
  } kCases[] = {
      {"elf", readFile("/bin/true"), true},
      {"script", "#!/bin/sh\necho hi\n", true},
      {"python", "#!/usr/bin/env python3\nprint(1)\n", true},
      {"pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n", false},
      {"notes", "just some words\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / c.name;  // no telling extension
    // The length is passed explicitly because the ELF file contains zero bytes.
    g_autofree char* base64 = g_base64_encode(reinterpret_cast<const guchar*>(c.content.data()), c.content.size());
    saveAs(file, base64);
    const json answer = call("/api/shell/openfile?path=" + percentEncode(file.string()));
    EXPECT_EQ(answer["status"], c.refused ? 403 : 200) << answer.dump();
    // Ties the status to the effect: one action for an accepted file, none for a refused one.
    EXPECT_EQ(desktop().size(), c.refused ? 0u : 1u);
  }
}

TEST_F(DocumentsEndpointsTest, FileTypes) {
  const auto docx = call("/api/filetype/docx");
  ASSERT_EQ(docx["status"], 200);
  EXPECT_EQ(docx["contentType"], "application/json");
  const json& body = docx["body"];
  EXPECT_EQ(body["extension"], "docx");
  EXPECT_EQ(body["canOpen"], true);
  EXPECT_TRUE(body["iconPng"].is_string());
  // The field appears only in answers for reserved names such as "__folder__".
  EXPECT_FALSE(body.contains("reserved"));
  // Fatal, because the lines below index the handlers. The default handler comes first.
  ASSERT_EQ(body["handlers"].size(), 3u);
  EXPECT_EQ(body["handlers"][0]["id"], DesktopFixture::kWriter);
  EXPECT_EQ(body["handlers"][0]["name"], "Zeta Writer");
  EXPECT_EQ(body["handlers"][0]["isDefault"], true);
  EXPECT_EQ(body["handlers"][1]["id"], DesktopFixture::kEditor);
  EXPECT_EQ(body["handlers"][1]["isDefault"], false);
  // The fake renderer puts the icon name into its result, so this shows which icon was asked for.
  EXPECT_EQ(body["handlers"][1]["iconPng"], "png(text-x-generic)");
  EXPECT_EQ(body["handlers"][2]["id"], DesktopFixture::kViewer);
  // A leading dot is dropped before the lookup.
  EXPECT_EQ(call("/api/filetype/.docx")["body"], body);

  // Reserved names yield an icon only, with no handlers and nothing to open.
  const auto folderIcon = call("/api/filetype/__folder__")["body"];
  EXPECT_EQ(folderIcon["reserved"], true);
  EXPECT_EQ(folderIcon["canOpen"], false);
  EXPECT_EQ(folderIcon["handlers"], json::array());
  EXPECT_TRUE(folderIcon["iconPng"].is_string());
  auto open = call("/api/filetype/__folder_open__")["body"];
  EXPECT_EQ(open["extension"], "__folder_open__");
  EXPECT_EQ(open["iconPng"], folderIcon["iconPng"]);
  EXPECT_TRUE(call("/api/filetype/__document__")["body"]["iconPng"].is_string());

  // The first target decodes to a space and U+2003, which is blank and so counts as missing.
  // Reserved names are case-sensitive: "__FOLDER__" is looked up like any extension and gets the
  // same empty answer as an unknown one, with status 200.
  static const struct {
    const char* target;
    int status;
    json body;
  } kCases[] = {
      {"/api/filetype/%20%E2%80%83", 400, {{"error", "ext is required"}}},
      // A decoded control character is refused by the router, like a raw one.
      {"/api/filetype/%20%09%E2%80%83", 400, {{"error", true}, {"reason", "Control character in path"}}},
      {"/api/filetype/__FOLDER__", 200, {{"extension", ""}, {"canOpen", false}, {"iconPng", nullptr},
                                          {"handlers", json::array()}}},
      {"/api/filetype/qqzzq-unknown", 200, {{"extension", ""}, {"canOpen", false}, {"iconPng", nullptr},
                                             {"handlers", json::array()}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const auto answer = call(c.target);
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["body"], c.body);
  }
  const auto spaced = call("/api/filetype/%20docx")["body"];  // looked up with its space
  EXPECT_NE(spaced["extension"], "docx");

  // "__folder__" was answered with an icon earlier in this test, so the 500 also shows that the
  // earlier result is not reused.
  renderer_->setBroken(true);
  EXPECT_EQ(call("/api/filetype/__folder__")["status"], 500);
  EXPECT_EQ(call("/api/filetype/__folder__")["body"], (json{{"error", "Icon lookup failed"}}));
  EXPECT_TRUE(log_.contains("Warning: EPFileType: no icon for '__folder__'"));
}

TEST_F(DocumentsEndpointsTest, AtMostFourFileTypeAnswersAtOnce) {
  renderer_->hold(true);
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < 5; ++i) {
    // Separate client processes, because call() waits for its answer and could not have five
    // requests open at once.
    clients.push_back(std::make_unique<ChildProcess>(
        clientArgs("call", {"--path", "/api/filetype/__document__", "--session", path("session.json")})));
  }
  // Both counts are needed: four renderings inside could also be seen before the fifth request has
  // arrived. With 4 inside and 1 waiting, all five are accounted for.
  ASSERT_TRUE(waitFor([&] { return renderer_->inside() == 4 && fileTypeQueries_.limit().waiting() == 1; }));
  // Releasing the four frees their places, so the waiting request must be answered as well.
  renderer_->hold(false);
  for (auto& process : clients) {
    const auto line = process->readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["status"], 200);
  }
}

}  // namespace
}  // namespace veltrix::test
