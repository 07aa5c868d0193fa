#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagecmd/app_bridge.h"
#include "pagecmd/cookie_jar.h"
#include "pagecmd/page_app.h"
#include "pagecmd/page_script_host.h"
#include "pagecmd/page_services.h"
#include "pagecmd/page_window.h"
#include "documents/save_ledger.h"
#include "pagecmd/save_panel.h"
#include "appcore/managed_server.h"
#include "appcore/user_settings.h"
#include "foundation/log.h"
#include "support/test_support.h"

namespace veltrix::test {

// Records every call of the page's window.
class FakePageWindow : public PageWindow {
 public:
  bool maximized = false;
  bool above = false;
  bool fullscreen = false;
  std::vector<std::string> calls;

  bool isMaximized() const override { return maximized; }
  void maximize() override { calls.push_back("maximize"), maximized = true; }
  void unmaximize() override { calls.push_back("unmaximize"), maximized = false; }
  void minimize() override { calls.push_back("minimize"); }
  void moveTo(int x, int y) override { calls.push_back("moveTo " + std::to_string(x) + "," + std::to_string(y)); }
  void resizeTo(int w, int h) override { calls.push_back("resizeTo " + std::to_string(w) + "x" + std::to_string(h)); }
  void beginMove() override { calls.push_back("beginMove"); }
  void setKeepAbove(bool value) override { calls.push_back(value ? "above on" : "above off"), above = value; }
  bool isKeptAbove() const override { return above; }
  bool isFullscreen() const override { return fullscreen; }
  void setFullscreen(bool value) override {
    calls.push_back(value ? "fullscreen on" : "fullscreen off"), fullscreen = value;
  }
};

class FakeTitleBar : public TitleBar {
 public:
  double value = 0;
  int placements = 0;
  double height() const override { return value; }
  void setHeight(double h) override { value = h, ++placements; }
};

// Settings kept in memory; save() counts.
struct FakeSettings {
  UserSettings values;
  int saves = 0;
  PageSettings access() {
    return PageSettings{[this]() -> UserSettings& { return values; }, [this] { ++saves; }};
  }
};

class FakeServer : public ManagedServer {
 public:
  std::int64_t portNumber = 20101;
  std::optional<std::string> owner;
  std::optional<bool> signedIn;
  std::int64_t port() const override { return portNumber; }
  std::optional<std::string> email() const override { return owner; }
  void setEmail(std::optional<std::string> email) override { owner = std::move(email); }
  void setOrigin(const std::string&) override {}
  void setSignedIn(bool value) override { signedIn = value; }
  bool isRunning() const override { return true; }
  void start(std::function<void()> done) override { done(); }
  void stop(std::function<void()> done) override { done(); }
};

class FakeUpdater : public UpdateCommands {
 public:
  std::string version;
  ApplyResult result = ApplyResult::applyFailed;
  int applies = 0;
  std::string pendingVersion() override { return version; }
  void applyUpdate(std::function<void(ApplyResult)> done) override { ++applies, done(result); }
};

// The application: records what the page asked of it.
class FakePageApp : public PageApp {
 public:
  struct ServerStart {
    std::optional<std::string> email;
    std::int64_t port;
  };
  std::vector<std::string> calls;
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<FakeUpdater> update;
  std::vector<ServerStart> serverStarts;
  std::vector<std::function<void(std::int64_t)>> pendingStarts;  // answered by the test

  void showMainWindow() override { calls.push_back("show"); }
  void hideMainWindow() override { calls.push_back("hide"); }
  void openPreviewWindow() override { calls.push_back("openPreview"); }
  void startWebServer(std::optional<std::string> email, std::int64_t port,
                      std::function<void(std::int64_t)> done) override {
    serverStarts.push_back({std::move(email), port});
    pendingStarts.push_back(std::move(done));
  }
  ManagedServer* localServer() override { return server.get(); }
  void pinOwner(const std::string& email, ManagedServer& s) override {
    calls.push_back("pin " + email);
    s.setEmail(email);
  }
  UpdateCommands* updater() override { return update.get(); }
  void showUpdateFailedAlert() override { calls.push_back("updateFailedAlert"); }
  void terminate() override { calls.push_back("terminate"); }
  void closePreview() override { calls.push_back("closePreview"); }
  void deliverToPreview(const std::string& payload) override { calls.push_back("toPreview " + payload); }
  void deliverToMainPage(const std::string& payload) override { calls.push_back("toMain " + payload); }
};

// A ledger in memory, keyed like the real one but simpler (doubled
// separators collapse); final statuses answer like the real one.
class FakeLedger : public SaveLedger {
 public:
  struct Call {
    std::string op;
    Page page;
    std::string path;
    std::string detail;
  };
  std::vector<Call> calls;
  std::map<std::string, Page> grants;  // key -> page
  bool writeResult = true;

  std::optional<std::string> pathKey(const std::string& path) const override {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::string key;
    for (char c : path) {
      if (c == '/' && !key.empty() && key.back() == '/') continue;
      key += c;
    }
    return key;
  }
  void issue(Page page, const std::string& path, SaveKind kind) override {
    calls.push_back({"issue", page, path, kind == SaveKind::saveAs ? "saveAs" : "staged"});
    if (auto key = pathKey(path)) grants[*key] = page;
  }
  // Answers at once, on the calling thread.
  void write(Page page, std::string path, std::string content, std::function<void(bool)> done) override {
    calls.push_back({"write", page, path, content});
    done(writeResult);
  }
  void notify(Page page, std::string path, std::string status, std::function<void(std::optional<bool>)> done) override {
    calls.push_back({"notify", page, path, status});
    done(notifyNow(page, path, status));
  }
  void abandon(Page page, std::function<void(std::vector<std::string>)> done) override {
    calls.push_back({"abandon", page, "", ""});
    std::vector<std::string> paths;
    std::erase_if(grants, [&](const auto& entry) {
      if (entry.second != page) return false;
      paths.push_back(entry.first);
      return true;
    });
    done(paths);
  }
  std::optional<std::string> completedSave(const std::string&) const override { return std::nullopt; }
  std::optional<bool> notifyNow(Page page, const std::string& path, const std::string& status) {
    auto key = pathKey(path);
    if (!key || !grants.contains(*key) || grants[*key] != page) return std::nullopt;
    if (status == "complete") return grants.erase(*key), true;
    if (status == "cancel" || status == "canceled" || status == "failed") return grants.erase(*key), false;
    return std::nullopt;
  }
  int count(const std::string& op) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op; }));
  }
};

// A save panel answered by the test.
class FakeSavePanel : public SavePanel {
 public:
  std::vector<SavePanelRequest> requests;
  std::function<void(std::optional<std::string>)> pending;
  void run(const SavePanelRequest& request, std::function<void(std::optional<std::string>)> done) override {
    requests.push_back(request);
    pending = std::move(done);
  }
  void answer(std::optional<std::string> path) {
    auto done = std::move(pending);
    pending = nullptr;
    done(std::move(path));
  }
};

// Cookies in a list; deletions complete at once, or when the test says so.
class FakeCookieJar : public CookieJar {
 public:
  std::vector<StoredCookie> cookies;
  std::vector<std::string> removed;  // domains, in order
  bool completeAtOnce = true;
  std::vector<std::function<void()>> pendingRemovals;

  void allCookies(std::function<void(std::vector<StoredCookie>)> done) override { done(cookies); }
  void remove(const StoredCookie& cookie, std::function<void()> done) override {
    removed.push_back(cookie.domain);
    if (completeAtOnce) {
      done();
    } else {
      pendingRemovals.push_back(std::move(done));
    }
  }
};

class FakeSignIn : public SignInBroker {
 public:
  bool enabled = true;
  std::vector<std::vector<std::string>> calls;
  Done pending;
  bool isEnabled() const override { return enabled; }
  void acquireToken(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    Done done) override {
    calls.push_back({"acquireToken", a, b, c, d});
    pending = std::move(done);
  }
  void acquireTokenSilent(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                          Done done) override {
    calls.push_back({"acquireTokenSilent", a, b, c, d});
    pending = std::move(done);
  }
  void signOut(const std::string& a, const std::string& b, Done done) override {
    calls.push_back({"signOut", a, b});
    done("ok", nullptr);
  }
};

class FakeDragOut : public DragOut {
 public:
  std::vector<std::string> payloads;
  std::vector<bool> validity;
  std::function<void(std::string)> pending;
  bool isSupported() const override { return true; }
  void startDrag(const std::string& payloadJson, DragHost, std::function<void(std::string)> done) override {
    payloads.push_back(payloadJson);
    pending = std::move(done);
  }
  void setDropValid(bool valid) override { validity.push_back(valid); }
};

class FakeEvents : public EventChannel {
 public:
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  void emit(const std::string& type, const nlohmann::json& payload) override { sent.emplace_back(type, payload); }
};

// A main loop driven by the test: posted work runs on drain(), timers when
// the fake clock reaches their time.
class FakeMainLoop : public MainLoop {
 public:
  void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    timers_.emplace(now_ + delay, std::move(work));
  }
  std::chrono::steady_clock::time_point now() const override { return now_; }

  void drain() {
    while (!posted_.empty()) {
      auto work = std::move(posted_.front());
      posted_.erase(posted_.begin());
      work();
    }
  }
  // Moves the clock forward, running due timers in time order.
  void advance(std::chrono::milliseconds by) {
    const auto until = now_ + by;
    drain();
    while (!timers_.empty() && timers_.begin()->first <= until) {
      auto it = timers_.begin();
      now_ = it->first;
      auto work = std::move(it->second);
      timers_.erase(it);
      work();
      drain();
    }
    now_ = until;
  }
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::function<void()>> posted_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
};

// Page scripts answered by the test.
class FakePageScripts : public PageScripts {
 public:
  bool app = true;
  std::vector<std::string> evaluated;
  std::vector<std::string> ran;
  std::vector<std::function<void(ScriptOutcome)>> pending;
  bool showsApp() const override { return app; }
  void evaluate(const std::string& script, std::function<void(ScriptOutcome)> done) override {
    evaluated.push_back(script);
    pending.push_back(std::move(done));
  }
  void run(const std::string& script) override { ran.push_back(script); }
};

// Sends the process log to a fresh folder, at every level, for as long as it
// lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    Log().setLogPath(dir_.path());
    Log().setLevel(LogLevel::verbose);
  }
  ~ScopedLogCapture() {
    Log().flush();
    Log().setLogPath(std::nullopt);
    Log().setLevel(LogLevel::info);
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Every line written so far.
  std::string text() {
    Log().flush();
    const auto file = dir_.path() / std::string(Logger::kFileName);
    return std::filesystem::exists(file) ? readFile(file) : std::string();
  }
  // How many lines hold `needle`.
  int count(const std::string& needle) {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  ScopedTempDir dir_;
};

}  // namespace veltrix::test
