/*
 * Connects a page's session to a WebKit view in two ways: through a weakly held main web view, or
 * through a host that the view itself owns. Commands, commits and renderer exits come up from the
 * host as the callbacks set by hook(), while answers and scripts go down to it. The main view
 * installs its callbacks on the host at each hook(). The hosted view fits its hooks once, at
 * construction, and afterwards only swaps the events they look up.
 */
#include <webkit2/webkit2.h>

#include "pagecmd/page_view.h"
#include "webview/main_web_view.h"

namespace veltrix {
namespace {

// Asks only a main-frame document of the application's origin (not a
// sandboxed one on the application's address); its answer as an outcome.
void evaluateInApp(WebViewHost& host, const std::string& script, std::function<void(ScriptOutcome)> done) {
  // The two optionals of the host's callback become one ScriptOutcome, value first and error
  // second.
  host.evaluateInApp(script, [done = std::move(done)](std::optional<nlohmann::json> value,
                                                      std::optional<std::string> error) {
    done(ScriptOutcome{std::move(value), std::move(error)});
  });
}

// Forwards the main web view's dispatcher calls to the hooked events.
class EventDispatcher : public PageCommandDispatcher {
 public:
  explicit EventDispatcher(std::function<void(PageCommand)> command) : command_(std::move(command)) {}
  void dispatch(PageCommand command) override {
    if (command_) command_(std::move(command));
  }

 private:
  std::function<void(PageCommand)> command_;
};

// Each call locks the weak pointer for its own length, so the host cannot go away midway. Once the
// host has gone, the calls fall through to null, false or nothing.
class MainPageView : public PageView {
 public:
  explicit MainPageView(std::weak_ptr<MainWebView> host) : host_(std::move(host)) {}

  void hook(PageEvents events) override {
    auto host = host_.lock();
    if (!host) return;
    // An empty command installs no dispatcher at all, rather than one that swallows commands.
    host->setDispatcher(events.command ? std::make_shared<EventDispatcher>(std::move(events.command)) : nullptr);
    host->setNavigationCommittedHook(std::move(events.documentCommitted));
    if (events.rendererExited) {
      // The host passes a string that PageEvents has no place for, so a lambda drops it. An empty
      // function must not be wrapped this way: the lambda would count as set, and calling exited()
      // would throw std::bad_function_call.
      host->setRendererExitedHook([exited = std::move(events.rendererExited)](const std::string&) { exited(); });
    } else {
      host->setRendererExitedHook({});
    }
  }
  void answer(const std::string& id, const nlohmann::json& result, const std::optional<std::string>& error) override {
    if (auto host = host_.lock()) host->sendCallback(id, result, error);
  }
  WebKitWebView* webView() const override {
    auto host = host_.lock();
    return host ? host->webView() : nullptr;
  }
  GtkWidget* widget() const override {
    auto host = host_.lock();
    return host ? host->widget() : nullptr;
  }
  bool showsApp() const override {
    auto host = host_.lock();
    return host && host->showsApp();
  }
  void evaluate(const std::string& script, std::function<void(ScriptOutcome)> done) override {
    if (auto host = host_.lock()) evaluateInApp(host->host(), script, std::move(done));
  }
  void run(const std::string& script) override {
    if (auto host = host_.lock()) host->evaluateInApp(script);
  }

 private:
  std::weak_ptr<MainWebView> host_;
};

}  // namespace

std::shared_ptr<PageView> mainPageView(std::weak_ptr<MainWebView> host) {
  return std::make_shared<MainPageView>(std::move(host));
}

HostedPageView::HostedPageView(WebViewSetup setup, std::function<bool()> isOpen) : isOpen_(std::move(isOpen)) {
  // The hooks hold the events, not the view: the host may call them while
  // the view is being destroyed.
  std::weak_ptr<PageEvents> events = events_;
  // Each is copied before it runs: what it does may unhook it.
  setup.hooks.dispatch = [events](PageCommand command) {
    auto hooked = events.lock();
    if (auto run = hooked ? hooked->command : nullptr) run(std::move(command));
  };
  // The capture takes the setup's own hook before the assignment overwrites it. The events are
  // locked only after that hook has run, so a hook() call it makes already applies to this load
  // event.
  setup.hooks.loadChanged = [events, own = std::move(setup.hooks.loadChanged)](int event) {
    if (own) own(event);
    auto hooked = events.lock();
    if (event != WEBKIT_LOAD_COMMITTED || !hooked) return;
    if (auto run = hooked->documentCommitted) run();
  };
  setup.hooks.rendererExited = [events, own = std::move(setup.hooks.rendererExited)] {
    if (own) own();
    auto hooked = events.lock();
    if (auto run = hooked ? hooked->rendererExited : nullptr) run();
  };
  // Built last, since the setup moves into the host and its hooks must be in their final form by
  // then.
  host_ = std::make_unique<WebViewHost>(std::move(setup));
}

// The host goes while events_ and isOpen_ still exist, so a hook it calls during its teardown can
// still lock the events.
HostedPageView::~HostedPageView() { host_.reset(); }

// Assigns into the shared object instead of replacing it: the host's lambdas hold weak pointers to
// this very object and would find nothing once it was gone.
void HostedPageView::hook(PageEvents events) { *events_ = std::move(events); }

void HostedPageView::answer(const std::string& id, const nlohmann::json& result,
                            const std::optional<std::string>& error) {
  // No own-page exception here: only the application's page hears answers.
  if (showsApp()) host_->sendCallback(id, result, error);
}

WebKitWebView* HostedPageView::webView() const { return host_->webView(); }

GtkWidget* HostedPageView::widget() const { return host_->widget(); }

// An unset isOpen_ counts as open. It is asked first, so a closed view answers false without
// asking the host.
bool HostedPageView::showsApp() const { return (!isOpen_ || isOpen_()) && host_->showsApp(); }

void HostedPageView::evaluate(const std::string& script, std::function<void(ScriptOutcome)> done) {
  evaluateInApp(*host_, script, std::move(done));
}

void HostedPageView::run(const std::string& script) {
  if (showsApp()) host_->evaluateInApp(script);
}

}  // namespace veltrix
