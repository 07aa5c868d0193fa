#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/script_host.h"

namespace veltrix {

class AppBridge;

// What a script evaluated in the page gave back: its value (none for
// undefined), or the message of the error it threw.
struct ScriptOutcome {
  std::optional<nlohmann::json> value;
  std::optional<std::string> error;
};

// The main page as native code evaluates scripts in it. Main thread.
class PageScripts {
 public:
  virtual ~PageScripts() = default;
  // The page shows the web application (not the error page, not another site).
  virtual bool showsApp() const = 0;
  // Evaluates `script` in the page; `done` is called once, on the main
  // thread, whenever the page answers (possibly never).
  virtual void evaluate(const std::string& script, std::function<void(ScriptOutcome)> done) = 0;
  // Evaluates `script` without waiting for it; only while showsApp().
  virtual void run(const std::string& script) = 0;
};

// The main loop: work queued from any thread, timers and the clock.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `work` on the main thread on a later turn, never inline. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread after `delay`. Main thread.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The GLib main context of the main thread and the steady clock.
std::shared_ptr<MainLoop> makeGlibMainLoop();

// The first of several answers resumes the waiting caller; later ones are
// dropped. Any thread.
template <class T>
class OneAnswer {
 public:
  explicit OneAnswer(std::function<void(T)> continuation) : continuation_(std::move(continuation)) {}
  // True when this answer was the one that resumed the caller.
  bool resume(T value) {
    std::function<void(T)> taken;
    {
      std::lock_guard lock(mutex_);
      taken = std::move(continuation_);
      continuation_ = nullptr;
    }
    if (!taken) {
      return false;
    }
    taken(std::move(value));
    return true;
  }

 private:
  std::mutex mutex_;
  std::function<void(T)> continuation_;
};

// The main page as the local server drives it: scripts run in the page,
// scripts evaluated for their value under a watchdog, and downloads the page
// performs into a path granted to it. Nothing reaches a page that does not
// show the web application.
//
// Every operation may be called from any thread: it moves to the main thread
// by itself, never blocks its caller, and calls its completion exactly once,
// on the main thread (with the empty answer when the host has gone).
class PageScriptHost : public ScriptHost, public std::enable_shared_from_this<PageScriptHost> {
 public:
  struct Timing {
    std::chrono::milliseconds watchdog{30'000};
    std::chrono::milliseconds downloadPoll{250};
    std::chrono::milliseconds downloadLimit{600'000};
  };

  PageScriptHost(std::shared_ptr<PageScripts> scripts, std::shared_ptr<AppBridge> appBridge,
                 std::shared_ptr<MainLoop> loop, Timing timing);
  PageScriptHost(std::shared_ptr<PageScripts> scripts, std::shared_ptr<AppBridge> appBridge,
                 std::shared_ptr<MainLoop> loop)
      : PageScriptHost(std::move(scripts), std::move(appBridge), std::move(loop), Timing{}) {}

  void executeScript(std::string script, std::function<void()> done) override;
  void evaluateString(std::string script, std::function<void(std::optional<std::string>)> done) override;
  void executeScriptWithResult(std::string script, std::function<void(std::optional<nlohmann::json>)> done) override;
  // True when the page reported the file complete and it is in place; false
  // when it failed, its page went away, it could not be asked (the
  // application page is not shown, the path is not a full path) or it did not
  // finish within the limit (what it wrote is discarded).
  void download(std::string url, std::string filename, std::function<void(bool)> done) override;

 private:
  // The watchdog evaluation: the script's value, none on an error (logged
  // with `what`), at once when the application page is not shown, or when
  // the watchdog fires first (logged).
  void evaluate(std::string script, std::string what, std::function<void(std::optional<nlohmann::json>)> done);
  void pollDownload(std::string filename, std::chrono::steady_clock::time_point deadline,
                    std::function<void(bool)> done);

  std::shared_ptr<PageScripts> scripts_;
  std::shared_ptr<AppBridge> appBridge_;
  std::shared_ptr<MainLoop> loop_;
  Timing timing_;
};

}  // namespace veltrix
