// Guards signing in to a host with a certificate on a smart card as the user
// meets it: the page's request brings the real picker, listing the
// certificates of the user's PKCS#11 modules through p11-kit (the card is a
// SoftHSM2 token registered for this test only), then the real PIN dialog,
// each answered here as a user would; a wrong PIN is asked for again; the
// application's own download from the host then goes with the same
// certificate and asks nothing; with the card taken out both fail with words
// that say so; and the PIN reaches no log line. The host is a real nginx with
// `ssl_verify_client on`.
//
// Each test wants a process of its own, as ctest runs them: the token's
// module, once loaded into a process, keeps the token folder it first read.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <future>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/web_policy.h"
#include "integration/net/smart_card_host.h"
#include "net/http_client.h"
#include "signin/client_certificate_prompt_gtk.h"
#include "signin/token_certificates.h"
#include "gui/signin/dialog_support.h"
#include "support/log_lines.h"
#include "webview/main_web_view.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

using test::SmartCardHost;

using test::findNamed;
using test::spinUntil;

using test::dialogNamed;
using test::dialogText;

// The picker's rows as the user reads them: "subject | issuer | expires | token".
std::vector<std::string> pickerRows(GtkDialog* dialog) {
  std::vector<std::string> rows;
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(findNamed(GTK_WIDGET(dialog), kCertificateDialogList)));
  GtkTreeIter row;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
    std::string line;
    for (int column = 0; column < 4; ++column) {
      gchar* text = nullptr;
      gtk_tree_model_get(model, &row, column, &text, -1);
      line += (column ? " | " : "") + std::string(text ? text : "");
      g_free(text);
    }
    rows.push_back(line);
  }
  return rows;
}

void typePin(GtkDialog* dialog, const std::string& pin) {
  gtk_entry_set_text(GTK_ENTRY(findNamed(GTK_WIDGET(dialog), kPinDialogEntry)), pin.c_str());
  gtk_dialog_response(dialog, GTK_RESPONSE_OK);
}

std::string pageText(WebKitWebView* view) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, "document.body ? document.body.innerText.trim() : ''", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          r->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  spinUntil([&] { return result.done; }, std::chrono::seconds(10));
  return result.text;
}

class SmartCardGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SmartCardHost::unavailable()) GTEST_SKIP() << *why;
    host_.emplace();
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    GTlsCertificate* server = g_tls_certificate_new_from_file(host_->serverCertificate().c_str(), nullptr);
    ASSERT_NE(server, nullptr);
    webkit_web_context_allow_tls_certificate_for_host(context_, server, SmartCardHost::host().c_str());
    g_object_unref(server);
    policy_ = std::make_unique<WindowWebPolicy>([](const std::string&) {}, WebPolicy::appOrigin(host_->origin() + "/"));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    certificates_ = {std::make_shared<net::ClientCertificateChoices>(),
                     makeDesktopClientCertificatePrompt([this] { return GTK_WINDOW(window_); })};
    MainWebViewOptions options;
    options.clientCertificates = certificates_;
    options.localize = [](std::string_view key, const std::vector<std::string>& args) {
      std::string text(key);
      for (const auto& a : args) text += " | " + a;
      return text;
    };
    view_ = std::make_unique<MainWebView>(context_, *policy_, options);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    view_.reset();
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  // The application's HTTP client, sharing the page's choices and prompt.
  std::unique_ptr<net::HttpClient> client() {
    net::HttpClient::Options options;
    options.extraCaFile = host_->serverCertificate();
    options.clientCertificates = certificates_;
    return net::HttpClient::create(options);
  }
  net::HttpResult download(net::HttpClient& http, const std::string& path, const std::string& name) {
    net::HttpRequest request;
    request.url = host_->origin() + path;
    request.destination = host_->folder() / name;
    auto promise = std::make_shared<std::promise<net::HttpResult>>();
    auto future = promise->get_future();
    http.start(request, [promise](net::HttpResult r) { promise->set_value(std::move(r)); });
    // The prompt works on the main thread: turn it while waiting.
    spinUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return net::HttpError{net::HttpErrorKind::Timeout, "no answer", 0};
    }
    return future.get();
  }

  std::optional<SmartCardHost> host_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<WindowWebPolicy> policy_;
  GtkWidget* window_ = nullptr;
  net::ClientCertificates certificates_;
  std::unique_ptr<MainWebView> view_;
};

TEST_F(SmartCardGuiTest, PageSignsInWithTheCardThenDownloadsUseItAndATakenOutCardFailsBoth) {
  test::ScopedLogLines log;
  view_->load(host_->origin() + "/");

  // The picker lists the card's certificate: subject, issuer, expiry, token.
  ASSERT_TRUE(spinUntil([] { return dialogNamed(kCertificateDialogName) != nullptr; })) << "no certificate picker";
  GtkDialog* picker = dialogNamed(kCertificateDialogName);
  EXPECT_NE(dialogText(picker).find("127.0.0.1"), std::string::npos) << dialogText(picker);
  const auto rows = pickerRows(picker);
  ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
  EXPECT_TRUE(rows[0].starts_with("Alice Cardholder | Test Card Issuing CA | 20")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(" | Test Card")) << rows[0];
  gtk_dialog_response(picker, GTK_RESPONSE_OK);

  // A wrong PIN first: the dialog comes again and says so.
  ASSERT_TRUE(spinUntil([] { return dialogNamed(kPinDialogName) != nullptr; })) << "no PIN dialog";
  EXPECT_NE(dialogText(dialogNamed(kPinDialogName)).find("Test Card"), std::string::npos);
  typePin(dialogNamed(kPinDialogName), "000000");
  ASSERT_TRUE(spinUntil([] {
    GtkDialog* again = dialogNamed(kPinDialogName);
    return again != nullptr && dialogText(again).find("not accepted") != std::string::npos;
  })) << "the wrong PIN was not asked for again";
  typePin(dialogNamed(kPinDialogName), SmartCardHost::kPin);

  EXPECT_TRUE(spinUntil([&] { return pageText(view_->webView()) == SmartCardHost::kPage; }))
      << "the page did not get in: " << pageText(view_->webView()) << host_->nginxErrors();
  EXPECT_TRUE(host_->servedWithCard("/"));

  // The app's own download from the host: the same certificate, no dialog.
  auto http = client();
  const auto downloaded = download(*http, "/report.txt", "report.txt");
  ASSERT_TRUE(std::holds_alternative<net::HttpResponse>(downloaded)) << std::get<net::HttpError>(downloaded).message;
  EXPECT_EQ(test::readFile(host_->folder() / "report.txt"), "the quarterly report\n");
  EXPECT_TRUE(host_->servedWithCard("/report.txt"));
  EXPECT_EQ(dialogNamed(kCertificateDialogName), nullptr);
  EXPECT_EQ(dialogNamed(kPinDialogName), nullptr);

  // The card taken out: the page's next load and the next download fail,
  // each saying so.
  host_->removeToken();
  const std::string gone = "127.0.0.1: the client certificate \"Alice Cardholder\" cannot be used: its smart card or "
                           "token (Test Card) is not there";
  view_->load(host_->origin() + "/index.html");
  EXPECT_TRUE(spinUntil([&] { return log.contains("Main navigation failed (" + gone + ")"); }))
      << "the page did not fail with the card's words";
  const auto failed = download(*http, "/report.txt", "after-removal.txt");
  ASSERT_TRUE(std::holds_alternative<net::HttpError>(failed));
  EXPECT_EQ(std::get<net::HttpError>(failed).message, gone);
  EXPECT_EQ(dialogNamed(kPinDialogName), nullptr);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(SmartCardHost::kPin), std::string::npos) << line;
    EXPECT_EQ(line.find("000000"), std::string::npos) << line;
  }
}

TEST_F(SmartCardGuiTest, CancelAtThePickerFailsThePageLoad) {
  test::ScopedLogLines log;
  view_->load(host_->origin() + "/");
  ASSERT_TRUE(spinUntil([] { return dialogNamed(kCertificateDialogName) != nullptr; }))
      << "no certificate picker: " << ::testing::PrintToString(log.lines());
  gtk_dialog_response(dialogNamed(kCertificateDialogName), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(spinUntil([&] { return log.contains("Client certificates: canceled for 127.0.0.1"); }));
  // The load ends there, canceled: neither the host's page nor its refusal.
  EXPECT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(view_->webView()); }));
  EXPECT_NE(pageText(view_->webView()), SmartCardHost::kPage);
  EXPECT_EQ(pageText(view_->webView()).find("No required SSL certificate"), std::string::npos);
  EXPECT_EQ(dialogNamed(kPinDialogName), nullptr);
  for (const auto& line : host_->served()) EXPECT_EQ(line.find("CN="), std::string::npos) << line;
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::markMainThread();
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
