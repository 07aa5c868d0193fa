// Guards the proxy sign-in as the user meets it: the real dialog, answered
// here as a user would, the credentials kept in the session's real keyring
// (gnome-keyring) when "Remember" is on and used again without a dialog after
// a restart, a refused password asked for again, and "Cancel" failing the
// request. The proxy is a real squid with Basic sign-in, in the private
// network namespace of the company-network fixture.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "foundation/log.h"
#include "integration/net/company_network.h"
#include "net/http_client.h"
#include "signin/proxy_sign_in_gtk.h"
#include "gui/signin/dialog_support.h"
#include "support/log_lines.h"

namespace veltrix {
namespace {

using test::CompanyNetwork;

constexpr const char* kProxyKey = "http://127.0.0.1:3128";

using test::findNamed;
using test::spinUntil;

// The visible proxy sign-in dialog, or null.
GtkDialog* signInDialog() { return test::dialogNamed(kProxyDialogName); }

using test::dialogText;

// Types into the dialog and presses a button, as the user would.
void answer(GtkDialog* dialog, const std::string& user, const std::string& password, bool remember, int response) {
  gtk_entry_set_text(GTK_ENTRY(findNamed(GTK_WIDGET(dialog), kProxyDialogUser)), user.c_str());
  gtk_entry_set_text(GTK_ENTRY(findNamed(GTK_WIDGET(dialog), kProxyDialogPassword)), password.c_str());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(findNamed(GTK_WIDGET(dialog), kProxyDialogRemember)), remember);
  gtk_dialog_response(dialog, response);
}

class ProxySignInGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CompanyNetwork::unavailable()) GTEST_SKIP() << *why;
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus for the keyring";
    network_.emplace(CompanyNetwork::Options{.basicUser = std::pair<std::string, std::string>{"alice", "correct horse"}});
  }

  // A client as the app makes one: its sign-in over the keyring service
  // `service`, routed through the fixture's proxy.
  std::unique_ptr<net::HttpClient> client(const std::string& service) {
    net::HttpClient::Options options;
    options.extraCaFile = network_->caFile();
    options.proxySignIn = makeDesktopProxySignIn(makeLibsecretStore(service), [] { return static_cast<GtkWindow*>(nullptr); });
    return net::HttpClient::create(options);
  }

  // Starts a GET; the result arrives while the main loop turns.
  struct Pending {
    std::mutex mutex;
    std::optional<net::HttpResult> result;
    bool done() {
      std::lock_guard lock(mutex);
      return result.has_value();
    }
  };
  std::shared_ptr<Pending> start(net::HttpClient& http, const std::string& url) {
    auto pending = std::make_shared<Pending>();
    net::HttpRequest request;
    request.url = url;
    request.schemes = net::Scheme::HttpAndHttps;
    http.start(request, [pending](net::HttpResult r) {
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(r);
    });
    return pending;
  }
  static std::string outcome(Pending& pending) {
    std::lock_guard lock(pending.mutex);
    if (const auto* failed = std::get_if<net::HttpError>(&*pending.result)) return failed->message;
    return std::get<net::HttpResponse>(*pending.result).body;
  }

  const std::string service_ = "veltrix-test-proxy-" + std::to_string(getpid());
  test::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  test::ScopedEnv https_{"https_proxy", std::string(kProxyKey)};
  std::optional<CompanyNetwork> network_;
};

TEST_F(ProxySignInGuiTest, AskedOnceRememberedInTheKeyringAndAskedAgainWhenRefused) {
  test::ScopedLogLines log;
  {
    auto http = client(service_);
    auto pending = start(*http, "https://files.corp.test:8443/file/one");
    ASSERT_TRUE(spinUntil([] { return signInDialog() != nullptr; })) << "no dialog";
    GtkDialog* first = signInDialog();
    EXPECT_NE(dialogText(first).find(kProxyKey), std::string::npos) << dialogText(first);
    answer(first, "alice", "wrong", true, GTK_RESPONSE_OK);
    // Refused: the dialog comes again and says so.
    ASSERT_TRUE(spinUntil([] { return signInDialog() != nullptr; })) << "not asked again";
    EXPECT_NE(dialogText(signInDialog()).find("not accepted"), std::string::npos);
    answer(signInDialog(), "alice", "correct horse", true, GTK_RESPONSE_OK);
    ASSERT_TRUE(spinUntil([&] { return pending->done(); }));
    EXPECT_EQ(outcome(*pending), "contents of one");
  }
  // The keyring holds the accepted password under the proxy's address (it
  // is written on the keyring's own thread, maybe a moment after).
  auto keyring = makeLibsecretStore(service_);
  SecretStore::Result stored;
  EXPECT_TRUE(test::waitFor([&] {
    stored = keyring->read(kProxyKey);
    return stored.status == SecretStore::Status::ok && stored.value.find("correct horse") != std::string::npos;
  })) << stored.error;

  // The app started again: the remembered credentials, no dialog.
  {
    auto http = client(service_);
    auto pending = start(*http, "https://files.corp.test:8443/file/two");
    ASSERT_TRUE(spinUntil([&] { return pending->done() || signInDialog() != nullptr; }));
    EXPECT_EQ(signInDialog(), nullptr) << "asked although remembered";
    ASSERT_TRUE(spinUntil([&] { return pending->done(); }));
    EXPECT_EQ(outcome(*pending), "contents of two");
  }
  EXPECT_TRUE(network_->waitProxied("alice"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
  makeLibsecretStore(service_)->remove(kProxyKey);
}

TEST_F(ProxySignInGuiTest, CancelFailsTheRequestAndRemembersNothing) {
  auto http = client(service_ + "-cancel");
  auto pending = start(*http, "https://files.corp.test:8443/file/three");
  ASSERT_TRUE(spinUntil([] { return signInDialog() != nullptr; }));
  answer(signInDialog(), "alice", "correct horse", true, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spinUntil([&] { return pending->done(); }));
  EXPECT_EQ(outcome(*pending), "the proxy http://127.0.0.1:3128 asks for a sign-in, and none was given");
  EXPECT_EQ(makeLibsecretStore(service_ + "-cancel")->read(kProxyKey).status, SecretStore::Status::missing);
}

}  // namespace
}  // namespace veltrix
