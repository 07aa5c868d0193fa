#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pagecmd/page_script_host.h"
#include "webview/bridge_script.h"
#include "webview/web_view_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace veltrix {

class MainWebView;

// What happens in a page that its session acts on. Each runs on the main
// thread, outside any WebKit signal emission for commands.
struct PageEvents {
  // A command that passed the view's origin gate, each on its own turn of the
  // main loop.
  std::function<void(PageCommand)> command;
  // The main frame committed a new document: the old one's saves and answers
  // are over. A navigation refused before it commits leaves the page.
  std::function<void()> documentCommitted;
  // The page's web content process has gone, and the document with it.
  std::function<void()> rendererExited;
};

// A page's web view as its session uses it: where its commands come from,
// where their answers go, and where native code evaluates scripts
// (PageScripts). Main thread.
class PageView : public PageScripts {
 public:
  // Hooks `events` in, in place of those before; empty events unhook. None of
  // the replaced ones is called afterwards.
  virtual void hook(PageEvents events) = 0;
  // The answer to a command that came with a callback id: `error` set rejects
  // the page's promise with its text and the result is null. The view drops
  // it when its page may not hear answers now.
  virtual void answer(const std::string& id, const nlohmann::json& result,
                      const std::optional<std::string>& error) = 0;
  // The view, where drags start, and its widget, around which the window
  // commands act. Null for a view without WebKit.
  virtual WebKitWebView* webView() const = 0;
  virtual GtkWidget* widget() const = 0;
};

// The main web view, which answers while it shows the application or its own
// error page. Held weakly: once the host has gone the view does nothing (an
// evaluation is then never answered; the watchdog answers it).
std::shared_ptr<PageView> mainPageView(std::weak_ptr<MainWebView> host);

// A view of our own (the preview's) made from `setup`, whose page hears
// answers and runs scripts only while it shows the application and
// `isOpen()` holds. The setup's own hooks run first; its dispatch, if any, is
// replaced by the session's.
class HostedPageView : public PageView {
 public:
  HostedPageView(WebViewSetup setup, std::function<bool()> isOpen);
  ~HostedPageView() override;

  WebViewHost& host() const { return *host_; }

  void hook(PageEvents events) override;
  void answer(const std::string& id, const nlohmann::json& result, const std::optional<std::string>& error) override;
  WebKitWebView* webView() const override;
  GtkWidget* widget() const override;
  bool showsApp() const override;
  void evaluate(const std::string& script, std::function<void(ScriptOutcome)> done) override;
  void run(const std::string& script) override;

 private:
  std::function<bool()> isOpen_;
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>();
  std::unique_ptr<WebViewHost> host_;
};

}  // namespace veltrix
