/*
 * Every operation posts itself to the main loop with only a weak pointer to the host, so queued
 * work does not keep the host alive and can still complete when it has gone. The two
 * value-returning calls share evaluate(), where the page's answer races a timer and OneAnswer lets
 * the first one through. A download is registered with AppBridge, started by a script and then
 * polled there until an outcome or the deadline.
 */
#include "pagecmd/page_script_host.h"

#include "foundation/log.h"
#include "pagecmd/app_bridge.h"
#include "foundation/script_literal.h"

namespace veltrix {

PageScriptHost::PageScriptHost(std::shared_ptr<PageScripts> scripts, std::shared_ptr<AppBridge> appBridge,
                               std::shared_ptr<MainLoop> loop, Timing timing)
    : scripts_(std::move(scripts)), appBridge_(std::move(appBridge)), loop_(std::move(loop)), timing_(timing) {}

void PageScriptHost::executeScript(std::string script, std::function<void()> done) {
  // The host must be owned by a shared_ptr. Otherwise this pointer is empty and the posted work
  // acts as if the host had gone.
  std::weak_ptr<PageScriptHost> weak = weak_from_this();
  loop_->post([weak, script = std::move(script), done = std::move(done)] {
    if (auto self = weak.lock(); self && self->scripts_->showsApp()) {
      self->scripts_->run(script);
    }
    // Completion says only that the turn has passed: it also comes when the script was dropped
    // because the application is not shown.
    done();
  });
}

void PageScriptHost::evaluateString(std::string script, std::function<void(std::optional<std::string>)> done) {
  // Values are not converted to text: a script that yields 5 gives no answer, not "5".
  evaluate(std::move(script), "evaluateString", [done = std::move(done)](std::optional<nlohmann::json> value) {
    if (value && value->is_string()) {
      done(value->get<std::string>());
    } else {
      done(std::nullopt);
    }
  });
}

void PageScriptHost::executeScriptWithResult(std::string script,
                                             std::function<void(std::optional<nlohmann::json>)> done) {
  evaluate(std::move(script), "executeScriptWithResult", std::move(done));
}

void PageScriptHost::evaluate(std::string script, std::string what,
                              std::function<void(std::optional<nlohmann::json>)> done) {
  std::weak_ptr<PageScriptHost> weak = weak_from_this();
  loop_->post([weak, script = std::move(script), what = std::move(what), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) {
      done(std::nullopt);
      return;
    }
    // The page's callback and the timer share this object, so a late second answer cannot call the
    // completion again.
    auto answer = std::make_shared<OneAnswer<std::optional<nlohmann::json>>>(std::move(done));
    if (!self->scripts_->showsApp()) {
      answer->resume(std::nullopt);
      return;
    }
    // The callback captures the answer but not the host, so a page that replies after the host has
    // gone still completes the call. A script yielding undefined also ends in an empty answer, but
    // without a warning.
    self->scripts_->evaluate(script, [answer, what](ScriptOutcome outcome) {
      if (outcome.error) {
        Log().warning(what + " failed: " + *outcome.error);
        answer->resume(std::nullopt);
        return;
      }
      answer->resume(std::move(outcome.value));
    });
    // The timer is not cancelled. With the default 30 s, a page that answers after 2 s leaves it
    // to fire later, when resume() returns false and nothing is logged.
    self->loop_->after(self->timing_.watchdog, [answer] {
      if (answer->resume(std::nullopt)) {
        Log().warning("The page did not answer a script in time");
      }
    });
  });
}

void PageScriptHost::download(std::string url, std::string filename, std::function<void(bool)> done) {
  std::weak_ptr<PageScriptHost> weak = weak_from_this();
  loop_->post([weak, url = std::move(url), filename = std::move(filename), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) {
      done(false);
      return;
    }
    const std::string call = "__do__download(" + jsonStringLiteral(url) + ", " + jsonStringLiteral(filename) + ");";
    // The download is registered before the script runs, so that AppBridge already knows the file
    // when the page begins. From here on, each way out that gives up must also call
    // failDownload().
    if (!self->appBridge_->beginDownload(filename)) {
      done(false);  // nothing can be granted for it, so nothing can arrive
      return;
    }
    if (!self->scripts_->showsApp()) {
      // No page could be asked: waiting could only end at the deadline.
      Log().warning("Download not started, the application page is not shown: " + filename);
      self->appBridge_->failDownload(filename);
      done(false);
      return;
    }
    self->scripts_->run(call);
    // The deadline is fixed once and handed on unchanged from poll to poll, so rearming the timer
    // does not extend the limit. By default that is a look every 250 ms for up to 600 s, about
    // 2400 rounds.
    const auto deadline = self->loop_->now() + self->timing_.downloadLimit;
    self->pollDownload(std::move(filename), deadline, std::move(done));
  });
}

void PageScriptHost::pollDownload(std::string filename, std::chrono::steady_clock::time_point deadline,
                                  std::function<void(bool)> done) {
  std::weak_ptr<PageScriptHost> weak = weak_from_this();
  // Each round arms one timer and returns to the loop; the next round starts from the timer's
  // callback, so the stack does not grow over a long download.
  loop_->after(timing_.downloadPoll,
               [weak, filename = std::move(filename), deadline, done = std::move(done)]() mutable {
                 auto self = weak.lock();
                 if (!self) {
                   done(false);
                   return;
                 }
                 // The outcome is taken before the clock is checked, so a download that finished
                 // during the last interval still counts even if the deadline has just passed.
                 if (const auto outcome = self->appBridge_->takeDownloadOutcome(filename)) {
                   done(*outcome);
                   return;
                 }
                 if (self->loop_->now() >= deadline) {
                   Log().warning("Download timed out after 10 min: " + filename);
                   self->appBridge_->failDownload(filename);
                   done(false);
                   return;
                 }
                 self->pollDownload(std::move(filename), deadline, std::move(done));
               });
}

}  // namespace veltrix
