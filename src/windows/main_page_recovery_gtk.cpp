/*
 * Ties page recovery to the live web view. Renderer ends and system events go in; probe scripts,
 * reloads and the memory-limit page come out through an adapter that holds the host weakly. The
 * constructor makes the recovery first, then hooks up the two sources with weak references to it,
 * so an event that comes after it is gone does nothing.
 */
#include "windows/main_page_recovery.h"

#include <webkit2/webkit2.h>

#include "crash/crash_guard.h"
#include "foundation/log.h"
#include "webview/main_web_view.h"
#include "windows/system_event_watcher.h"

namespace veltrix {
namespace {

// The main web view host as recovery sees it; the host is held weakly.
class WebViewPage : public RecoveredPage {
 public:
  explicit WebViewPage(std::weak_ptr<MainWebView> host) : host_(std::move(host)) {}

  void evaluateProbe(const std::string& script, std::function<void(Answer)> done) override {
    auto host = host_.lock();
    if (!host) {
      done(Answer{.error = "the page is gone"});
      return;
    }
    // A C callback carries one plain pointer, so the function moves to the heap. WebKit calls the
    // completion once, on failure too, and the unique_ptr there frees the function even if it
    // throws.
    auto* callback = new std::function<void(Answer)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        host->webView(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Answer)>> done(static_cast<std::function<void(Answer)>*>(data));
          Answer answer;
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // Three outcomes: no value gives an error text, a number gives the number, and another
          // type, such as a string, sets neither field.
          if (value == nullptr) {
            answer.error = error != nullptr ? error->message : "no result";
          } else if (jsc_value_is_number(value)) {
            answer.number = jsc_value_to_double(value);
          }
          // An exception must not pass into the C code that called this.
          try {
            (*done)(std::move(answer));
          } catch (...) {
            Log().error("Page recovery: handling the probe's answer failed");
          }
        },
        callback);
  }

  void reloadPage() override {
    if (auto host = host_.lock()) host->reloadPage();
  }

  void showMemoryLimitPage() override {
    if (auto host = host_.lock()) host->showMemoryLimitPage();
  }

 private:
  std::weak_ptr<MainWebView> host_;
};

}  // namespace

MainPageRecovery::MainPageRecovery(const std::shared_ptr<MainWebView>& host, std::function<void()> terminate,
                                   std::function<void()> earlyFailures)
    : page_(std::make_shared<WebViewPage>(host)),
      recovery_(PageRecovery::create(page_, PageRecovery::Options{
                                                .clock = makeMainLoopClock(),
                                                .requestRestart =
                                                    [](const std::string& reason) {
                                                      return CrashGuard::requestRestart(reason);
                                                    },
                                                .terminate = std::move(terminate),
                                            })) {
  std::weak_ptr<PageRecovery> weak = recovery_;
  if (earlyFailures) {
    earlyFailures_ = std::make_shared<EarlyRendererFailures>(makeMainLoopClock(), std::move(earlyFailures));
  }
  // Without an `earlyFailures` function the weak pointer is empty, its lock fails and a renderer
  // end goes straight to the reload.
  host->setRecovery([weak, failures = std::weak_ptr<EarlyRendererFailures>(earlyFailures_)](const std::string& reason,
                                                                                           RendererEnd why) {
    // A page that outgrew its memory says nothing about the graphics.
    if (why == RendererEnd::memoryLimit) {
      if (auto recovery = weak.lock()) recovery->memoryLimitReached(reason);
      return;
    }
    if (auto early = failures.lock()) early->rendererEnded();
    if (auto recovery = weak.lock()) recovery->reload(reason);
  });
  // The watcher is made last and, as the last member, destroyed first, so the recovery it reports
  // to is there for its whole life.
  watcher_ = std::make_unique<SystemEventWatcher>([weak](SystemEvent event) {
    if (auto recovery = weak.lock()) recovery->handle(event);
  });
}

// Defined here, where the watcher's type is complete: the header only declares it, and unique_ptr
// needs the full type to delete it.
MainPageRecovery::~MainPageRecovery() = default;

}  // namespace veltrix
