// Guards the page's way out through a company proxy: WebKit's network
// process takes the desktop's route (here the environment's, read by GIO as
// for the app's own requests), and a proxy's request for a sign-in reaches
// the same sign-in port the app's requests use, asked again when the proxy
// refuses what it gave. The proxy is a real squid with Basic sign-in in the
// private network namespace of the company-network fixture.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <thread>

#include "foundation/web_policy.h"
#include "gui_support.h"
#include "integration/net/company_network.h"
#include "net/proxy_sign_in.h"
#include "webview/main_web_view.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

using test::CompanyNetwork;

class ScriptedSignIn : public net::ProxySignIn {
 public:
  explicit ScriptedSignIn(std::vector<std::optional<net::ProxyCredentials>> answers) : answers_(std::move(answers)) {}
  void credentialsFor(const std::string& proxy, bool refused,
                      std::function<void(std::optional<net::ProxyCredentials>)> answer) override {
    std::optional<net::ProxyCredentials> given;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back({proxy, refused});
      if (next_ < answers_.size()) given = answers_[next_++];
    }
    std::thread([answer = std::move(answer), given] { answer(given); }).detach();
  }
  std::vector<std::pair<std::string, bool>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<net::ProxyCredentials>> answers_;
  std::size_t next_ = 0;
  std::vector<std::pair<std::string, bool>> asked_;
};

TEST(PageProxyGuiTest, PageGoesThroughTheDesktopsProxyAndSignsInThroughTheSharedPort) {
  if (auto why = CompanyNetwork::unavailable()) GTEST_SKIP() << *why;
  // WebKit starts its processes at the first load, inside the namespace.
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  CompanyNetwork network({.basicUser = std::pair<std::string, std::string>{"alice", "correct horse"}});
  test::ScopedEnv http("http_proxy", network.proxy());
  test::ScopedEnv https("https_proxy", network.proxy());

  const std::string url = "http://files.corp.test:8080/file/page";
  auto signIn = std::make_shared<ScriptedSignIn>(std::vector<std::optional<net::ProxyCredentials>>{
      net::ProxyCredentials{"alice", "wrong"}, net::ProxyCredentials{"alice", "correct horse"}});
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WindowWebPolicy policy([](const std::string&) {}, WebPolicy::appOrigin(url));
  MainWebViewOptions options;
  options.proxySignIn = signIn;
  auto view = std::make_unique<MainWebView>(context, policy, options);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view->widget());
  gtk_widget_show_all(window);

  view->load(url);
  EXPECT_TRUE(test::spinUntil([&] {
    return test::evalJs(view->webView(), "document.body ? document.body.innerText.trim() : ''") ==
           nlohmann::json("contents of page");
  })) << "the page did not arrive";
  EXPECT_EQ(signIn->asked(), (std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:3128", false},
                                                                         {"http://127.0.0.1:3128", true}}));
  EXPECT_TRUE(network.waitProxied("GET http://files.corp.test:8080/file/page"));
  view.reset();
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace veltrix
