/*
 * Adapts the main web view to the PageScripts interface that PageScriptHost works with. The view
 * is held weakly and locked for the length of each call, so the adapter may outlive it without
 * keeping it alive.
 */
#include "pagecmd/page_scripts_gtk.h"

#include "webview/main_web_view.h"
#include "webview/web_view_host.h"

namespace veltrix {
namespace {

class WebViewPageScripts : public PageScripts {
 public:
  explicit WebViewPageScripts(std::weak_ptr<MainWebView> host) : host_(std::move(host)) {}

  bool showsApp() const override {
    // A view that has gone counts as not showing the application, which lets PageScriptHost answer
    // at once instead of waiting for its timer.
    auto host = host_.lock();
    return host && host->showsApp();
  }

  void evaluate(const std::string& script, std::function<void(ScriptOutcome)> done) override {
    auto host = host_.lock();
    if (!host) {
      return;
    }
    // Only a document of the application's origin is asked, not a sandboxed
    // one on the application's address.
    host->host().evaluateInApp(script, [done = std::move(done)](std::optional<nlohmann::json> value,
                                                                std::optional<std::string> error) {
      // The value and the error are joined into one outcome; PageScriptHost looks at the error
      // first.
      done(ScriptOutcome{std::move(value), std::move(error)});
    });
  }

  void run(const std::string& script) override {
    if (auto host = host_.lock()) {
      host->evaluateInApp(script);
    }
  }

 private:
  std::weak_ptr<MainWebView> host_;
};

}  // namespace

std::shared_ptr<PageScripts> makeWebViewPageScripts(std::weak_ptr<MainWebView> host) {
  return std::make_shared<WebViewPageScripts>(std::move(host));
}

}  // namespace veltrix
