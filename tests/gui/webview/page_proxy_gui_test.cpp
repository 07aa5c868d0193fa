// Guards the page's way out through a company proxy: WebKit's network
// process takes the desktop's route (here the environment's, read by GIO as
// for the app's own requests), and a proxy's request for a sign-in reaches
// the same sign-in port the app's requests use, asked again when the proxy
// refuses what it gave. The proxy is a real squid with Basic sign-in in the
// private network namespace of the company-network fixture.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "foundation/web_policy.h"
#include "gui_support.h"
#include "integration/net/company_network.h"
#include "integration/net/scripted_sign_in.h"
#include "support/log_lines.h"
#include "webview/main_web_view.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

using test::CompanyNetwork;
using test::ScriptedSignIn;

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

// Behind a proxy that inspects TLS: with the company's root in the system's
// trust store the page arrives, opened by the proxy; without it the error
// page names the host and the root, in the words the app's own requests use.
class InspectedPageGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CompanyNetwork::inspectionUnavailable()) GTEST_SKIP() << *why;
    network_.emplace(CompanyNetwork::Options{.inspect = true});
  }

  // Loads the page and answers what its body shows once `shows` holds it.
  std::string load(const std::string& shows) {
    test::ScopedEnv http("http_proxy", network_->proxy());
    test::ScopedEnv https("https_proxy", network_->proxy());
    // The error page's web font fails at once, with no route out of the
    // namespace, instead of waiting out squid's look-up of its name.
    test::ScopedEnv noProxy("no_proxy", "fonts.googleapis.com,fonts.gstatic.com");
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    WindowWebPolicy policy([](const std::string&) {}, WebPolicy::appOrigin(kUrl));
    MainWebViewOptions options;
    // The error page's text with its arguments, as a translation places them.
    options.localize = [](std::string_view key, const std::vector<std::string>& args) {
      std::string text(key);
      for (const auto& arg : args) text += " [" + arg + "]";
      return text;
    };
    auto view = std::make_unique<MainWebView>(context, policy, options);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view->widget());
    gtk_widget_show_all(window);
    test::ScopedLogLines log;
    view->load(kUrl);
    std::string shown;
    EXPECT_TRUE(test::spinUntil([&] {
      shown = test::evalJs(view->webView(), "document.body ? document.body.innerText : ''").value_or("").dump();
      return shown.find(shows) != std::string::npos;
    })) << shown << "\n" << [&] {
      std::string lines;
      for (const auto& line : log.lines()) lines += line + "\n";
      return lines + network_->squidErrors();
    }();
    view.reset();
    gtk_widget_destroy(window);
    return shown;
  }

  static constexpr const char* kUrl = "https://files.corp.test:8443/file/page";
  test::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  std::optional<CompanyNetwork> network_;
};

TEST_F(InspectedPageGuiTest, WithTheCompanyRootThePageArrivesThroughTheInspection) {
  network_->trustInspectionRoot();
  load("contents of page");
  EXPECT_TRUE(network_->waitProxied("GET https://files.corp.test:8443/file/page"));
}

TEST_F(InspectedPageGuiTest, WithoutTheCompanyRootTheErrorPageNamesHostAndIssuer) {
  load("files.corp.test: the certificate is issued by 'Example Inspection CA', which this computer does not trust");
  // squid opened the tunnel; the page sent nothing into it.
  EXPECT_TRUE(network_->waitProxied("CONNECT files.corp.test:8443"));
  EXPECT_FALSE(network_->proxied("GET https://files.corp.test:8443/file/page"));
}

}  // namespace
}  // namespace veltrix
