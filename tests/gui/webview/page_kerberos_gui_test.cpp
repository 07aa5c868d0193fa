// Guards the user's Kerberos ticket in the page: WebKit's network process
// offers it (libsoup's trusted URIs, in the form the managed setting
// "AuthNegotiateHosts" gives them) to a listed host without any prompt, and
// to no other host, though that host too would take it. A real KDC and
// apache with mod_auth_gssapi in a private network namespace (see
// kerberos_realm.h).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "appcore/negotiate_hosts_setting.h"
#include "foundation/web_policy.h"
#include "gui_support.h"
#include "integration/net/kerberos_realm.h"
#include "webview/main_web_view.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

using test::KerberosRealm;

TEST(PageKerberosGuiTest, ListedHostGetsTheTicketWithoutPromptOthersNever) {
  if (auto why = KerberosRealm::unavailable()) GTEST_SKIP() << *why;
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  test::ScopedEnv http("http_proxy", std::nullopt);
  // WebKit starts its network process at the first load, inside the
  // namespace and with this environment, as the shell sets it before.
  KerberosRealm realm;
  test::ScopedEnv trusted("SOUP_GSSAPI_TRUSTED_URIS", soupTrustedUris("localhost"));

  const std::string listed = KerberosRealm::fileUrl("localhost");
  const std::string unlisted = KerberosRealm::fileUrl("127.0.0.1");
  // A profile on disk, as the app's: WebKit offers Negotiate in no
  // ephemeral session.
  const std::string profile = (realm.folder() / "profile").string();
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", profile.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  WindowWebPolicy policy([](const std::string&) {}, WebPolicy::appOrigin(listed));
  auto view = std::make_unique<MainWebView>(context, policy, MainWebViewOptions{});
  // Any sign-in prompt the page would show is counted and cancelled.
  int prompts = 0;
  g_signal_connect(view->webView(), "authenticate",
                   G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, gpointer counter) {
                     ++*static_cast<int*>(counter);
                     webkit_authentication_request_cancel(request);
                     return TRUE;
                   }),
                   &prompts);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view->widget());
  gtk_widget_show_all(window);

  auto finished = [&] {
    return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view->webView()));
  };
  // The unlisted name first: apache asks for Negotiate, the page answers
  // nothing and shows apache's refusal.
  view->load(unlisted);
  EXPECT_TRUE(test::spinUntil([&] {
    return realm.logSince(0).find("401 user=- negotiate=- GET /private/report.txt") != std::string::npos && finished();
  })) << realm.logSince(0);
  std::string seen = realm.logSince(0);
  EXPECT_EQ(seen.find("negotiate=1"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(realm.principal()), std::string::npos) << seen;
  const std::size_t before = realm.accessLog().size();

  view->load(listed);
  EXPECT_TRUE(test::spinUntil([&] {
    return test::evalJs(view->webView(), "document.body ? document.body.innerText.trim() : ''") ==
           nlohmann::json("quarterly figures");
  })) << "the listed host's file did not arrive\n" << realm.logSince(before) << realm.apacheErrors();
  // apache logs a request after it has answered.
  EXPECT_TRUE(test::spinUntil([&] {
    return realm.logSince(before).find("200 user=" + realm.principal() + " negotiate=1 GET /private/report.txt") !=
           std::string::npos;
  })) << realm.logSince(before);
  EXPECT_EQ(prompts, 0);
  view.reset();
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace veltrix
