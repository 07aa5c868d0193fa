#include "pagecmd/page_scripts_gtk.h"

#include <webkit2/webkit2.h>

#include "foundation/log.h"
#include "webview/main_web_view.h"

namespace veltrix {
namespace {

using Done = std::function<void(ScriptOutcome)>;

ScriptOutcome outcomeOf(JSCValue* value, GError* error) {
  ScriptOutcome outcome;
  if (error != nullptr) {
    outcome.error = error->message != nullptr ? error->message : "unknown error";
    return outcome;
  }
  if (value == nullptr || jsc_value_is_undefined(value)) {
    return outcome;
  }
  g_autofree char* json = jsc_value_to_json(value, 0);
  if (json == nullptr) {
    return outcome;  // a value with no JSON form (a function, a symbol)
  }
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    outcome.value = std::move(parsed);
  }
  return outcome;
}

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  try {
    (*done)(outcomeOf(value, error));
  } catch (...) {
    Log().error("Main window: script answer handling failed");
  }
}

class WebViewPageScripts : public PageScripts {
 public:
  explicit WebViewPageScripts(std::weak_ptr<MainWebView> host) : host_(std::move(host)) {}

  bool showsApp() const override {
    auto host = host_.lock();
    return host && host->showsApp();
  }

  void evaluate(const std::string& script, std::function<void(ScriptOutcome)> done) override {
    auto host = host_.lock();
    if (!host) {
      return;
    }
    webkit_web_view_evaluate_javascript(host->webView(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, &evaluated, new Done(std::move(done)));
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
