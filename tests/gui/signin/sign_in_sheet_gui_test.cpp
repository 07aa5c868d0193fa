// Guards the real sign-in sheet (GTK and WebKitGTK under Xvfb) against the
// fake identity provider: the authorize page's redirect to the redirect URI
// ends the sheet with the code, closing or cancelling it fails the request,
// a certificate nobody trusts fails the load, and a refused refresh token
// brings the sheet up again.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/main_thread.h"
#include "gui/signin/dialog_support.h"
#include "integration/server_auth/fake_identity_provider.h"
#include "net/http_client.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "signin/sign_in_sheet_gtk.h"
#include "signin/sign_in_wait_window_gtk.h"
#include "signin/token_client.h"
#include "unit/signin/signin_fakes.h"

namespace veltrix {
namespace {

using nlohmann::json;

// Each test drives an interactive sign-in from the main thread: the fixture wires an AuthBroker to
// a GTK sheet, a token client and the local provider, `start` files a request, and the test spins
// until the reply is recorded. Windows are found and operated through GTK itself, beginning with
// this list of visible toplevels. Outcomes are read from the reply, from the provider's authorize
// and token counts, which add up over a whole test, and from the secrets in the keyring. The
// returned pointers are borrowed and hold only while their windows live.
std::vector<GtkWindow*> visibleWindows() {
  std::vector<GtkWindow*> windows;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(it->data))) windows.push_back(GTK_WINDOW(it->data));
  }
  g_list_free(toplevels);
  return windows;
}

using test::findNamed;
using test::spinUntil;

// The visible window holding a widget named `name`, or none.
GtkWindow* windowWith(const std::string& name) {
  for (GtkWindow* window : visibleWindows()) {
    if (findNamed(GTK_WIDGET(window), name) != nullptr) return window;
  }
  return nullptr;
}

class SignInSheetGuiTest : public ::testing::Test {
 protected:
  // The member initialisers have already run here, so `idp` and `dir` are ready. The HTTP client
  // trusts the provider in every test; the copied certificate is for the sheet, which gets it only
  // when `makeBroker` is told to.
  SignInSheetGuiTest() {
    net::HttpClient::Options options;
    options.extraCaFile = idp.caFile();
    http = net::HttpClient::create(options);
    test::writeFile(dir.path() / "idp-cert.pem", idp.certificatePem());
  }

  // `trustProvider` affects the sheet alone. Without a `browser` the broker gets neither a
  // launcher nor a waiting window, and the sign-in goes straight to the sheet.
  std::shared_ptr<AuthBroker> makeBroker(bool trustProvider, std::shared_ptr<BrowserLauncher> browser = nullptr) {
    GtkSignInSheetOptions sheetOptions;
    sheetOptions.dataFolder = dir.path() / "SignInWebData";
    sheetOptions.cacheFolder = dir.path() / "SignInCache";
    if (trustProvider) {
      sheetOptions.testCertificate = dir.path() / "idp-cert.pem";
      sheetOptions.testCertificateHost = "127.0.0.1";
    }
    // GTK may be used only from the main thread, so the broker and the token client both hand
    // their work to it.
    const auto post = [](std::function<void()> work) { postToMain(std::move(work)); };
    AuthBroker::Options options;
    options.enabled = true;
    options.store = store;
    options.tokens = std::make_shared<TokenClient>(*http, idp.authority(), post);
    options.sheet = makeGtkSignInSheet(std::move(sheetOptions));
    options.post = post;
    if (browser) {
      options.browser = std::move(browser);
      options.waitWindow = makeGtkSignInWaitWindow({}, Localization());
    }
    return AuthBroker::create(std::move(options));
  }

  // Does not wait for the answer: callers spin on `done` before reading the rest. The reply is
  // shared with the callback, so it can outlive a test body that stops early.
  std::shared_ptr<test::BrokerReply> start(AuthBroker& broker, const std::string& hint) {
    auto reply = std::make_shared<test::BrokerReply>();
    broker.acquireToken("client-1", R"(["User.Read"])", hint, "", test::recordInto(reply));
    return reply;
  }

  test::FakeIdentityProvider idp;
  test::ScopedTempDir dir;
  std::unique_ptr<net::HttpClient> http;
  std::shared_ptr<test::FakeSecretStore> keyring = std::make_shared<test::FakeSecretStore>();
  // Has to follow `dir` and `keyring`: members are built in declaration order, and this
  // initialiser uses both.
  std::shared_ptr<AccountStore> store = std::make_shared<AccountStore>(dir.path() / "auth-accounts.json", keyring);
};

TEST_F(SignInSheetGuiTest, TheProvidersRedirectEndsTheSheetWithTheCode) {
  auto broker = makeBroker(true);
  auto reply = start(*broker, "me@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  // Stops the test on an error, since without a result the JSON parse below would throw.
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "me@x.test");
  EXPECT_EQ(idp.stats()["authorize"], 1);
  EXPECT_EQ(idp.stats()["token"], 1);
  EXPECT_FALSE(broker->hasSession());
  EXPECT_TRUE(spinUntil([] { return visibleWindows().empty(); }));
  EXPECT_EQ(keyring->items().size(), 1u);
}

TEST_F(SignInSheetGuiTest, ClosingOrCancellingTheSheetFailsTheRequest) {
  auto broker = makeBroker(true);
  auto closed = start(*broker, "page@x.test");
  // Relies on this user's authorize page staying up instead of redirecting. Waiting for the
  // request as well as the window means the close hits a sheet that has reached the provider, and
  // makes index 0 below valid.
  ASSERT_TRUE(spinUntil([&] { return idp.stats()["authorize"] == 1 && visibleWindows().size() == 1; }));
  EXPECT_TRUE(gtk_window_get_modal(visibleWindows()[0]));
  gtk_window_close(visibleWindows()[0]);
  ASSERT_TRUE(spinUntil([&] { return closed->done; }));
  EXPECT_EQ(closed->error.value_or(""), "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_TRUE(spinUntil([] { return visibleWindows().empty(); }));

  // As at the application's exit.
  auto cancelled = start(*broker, "page@x.test");
  // The authorize count is already 1 from the first sign-in, so it cannot tell when this one is
  // under way; the session and the window can.
  ASSERT_TRUE(spinUntil([&] { return broker->hasSession() && visibleWindows().size() == 1; }));
  broker->cancelSession();
  // Checked without spinning: `cancelSession` must take the sheet down before it returns, while
  // the reply may still need the main loop.
  EXPECT_TRUE(visibleWindows().empty());
  ASSERT_TRUE(spinUntil([&] { return cancelled->done; }));
  EXPECT_EQ(cancelled->error.value_or(""), "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_EQ(idp.stats()["token"], 0);
}

TEST_F(SignInSheetGuiTest, AnUntrustedCertificateFailsTheSignIn) {
  auto broker = makeBroker(false);
  auto reply = start(*broker, "me@x.test");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  EXPECT_TRUE(reply->error.value_or("").starts_with("[acquireToken] MSAL authentication_failed: "))
      << reply->error.value_or("");
  // The TLS handshake fails before any HTTP request is sent, so the provider never sees the
  // authorize page asked for.
  EXPECT_EQ(idp.stats()["authorize"], 0);
  EXPECT_TRUE(spinUntil([] { return visibleWindows().empty(); }));
}

TEST_F(SignInSheetGuiTest, ARefusedRenewalBringsTheSheetBack) {
  // The second field is the third and fourth joined by a dot, and the last is the refresh token
  // the provider will refuse. The account must be stored before the request, whose empty hint
  // names no user.
  store->store(Account{"client-1", "00000000-0000-0000-66f3-3332eca7ea81.9188040d-6c67-4c5b-b112-36a304b66dad",
                       "00000000-0000-0000-66f3-3332eca7ea81", "9188040d-6c67-4c5b-b112-36a304b66dad", "me@x.test",
                       "Me", "revoked-long-ago"});
  auto broker = makeBroker(true);
  auto reply = start(*broker, "");
  ASSERT_TRUE(spinUntil([&] { return reply->done; }));
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(idp.stats()["authorize"], 1);
  // One request is the refused renewal, the other redeems the code from the sheet.
  EXPECT_EQ(idp.stats()["token"], 2);
  EXPECT_NE(keyring->items().begin()->second, "revoked-long-ago");
}

// The waiting window of a sign-in in the browser (a stand-in browser that
// starts at once and goes nowhere): its buttons and its closing end the
// sign-in as the user chose, and it closes when the browser's answer is
// taken.
TEST_F(SignInSheetGuiTest, TheWaitingWindowsButtons) {
  auto browser = std::make_shared<test::FakeBrowser>();
  browser->answerAtOnce = BrowserLauncher::Result{BrowserLauncher::Status::launched, {}};
  browser->post = [](std::function<void()> work) { postToMain(std::move(work)); };
  auto broker = makeBroker(true, browser);

  auto cancelled = start(*broker, "me@x.test");
  ASSERT_TRUE(spinUntil([] { return windowWith("sign-in-cancel") != nullptr; }));
  GtkWindow* waiting = windowWith("sign-in-cancel");
  EXPECT_TRUE(gtk_window_get_modal(waiting));
  gtk_button_clicked(GTK_BUTTON(findNamed(GTK_WIDGET(waiting), "sign-in-cancel")));
  ASSERT_TRUE(spinUntil([&] { return cancelled->done; }));
  EXPECT_EQ(cancelled->error.value_or(""), "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_TRUE(spinUntil([] { return visibleWindows().empty(); }));

  auto closed = start(*broker, "me@x.test");
  ASSERT_TRUE(spinUntil([] { return windowWith("sign-in-cancel") != nullptr; }));
  // Looked up afresh, because `waiting` belongs to the first sign-in and its window may be gone.
  gtk_window_close(windowWith("sign-in-cancel"));
  ASSERT_TRUE(spinUntil([&] { return closed->done; }));
  EXPECT_EQ(closed->error.value_or(""), "[acquireToken] MSAL authentication_canceled: User canceled authentication.");
  EXPECT_TRUE(spinUntil([] { return visibleWindows().empty(); }));
  // Neither the fake browser nor the embedded sheet has fetched the authorize page so far.
  EXPECT_EQ(idp.stats()["authorize"], 0);

  // "Sign in here instead": the embedded sheet finishes this sign-in.
  auto here = start(*broker, "me@x.test");
  ASSERT_TRUE(spinUntil([] { return windowWith("sign-in-here") != nullptr; }));
  gtk_button_clicked(GTK_BUTTON(findNamed(GTK_WIDGET(windowWith("sign-in-here")), "sign-in-here")));
  ASSERT_TRUE(spinUntil([&] { return here->done; }));
  ASSERT_EQ(here->error, std::nullopt);
  EXPECT_EQ(json::parse(here->result)["account"]["username"], "me@x.test");
  EXPECT_EQ(idp.stats()["authorize"], 1);
  EXPECT_TRUE(spinUntil([] { return visibleWindows().empty(); }));

  // The browser's answer, handed over as the scheme's hand-off would (for
  // another user: the first one's token is cached).
  auto returned = start(*broker, "second@x.test");
  ASSERT_TRUE(spinUntil([] { return windowWith("sign-in-cancel") != nullptr; }));
  // The test plays the browser with the URL opened last, as the earlier sign-ins opened theirs
  // too. Redirects are not followed, so the Location header carrying the answer can be read here.
  auto authorize = http->perform(net::HttpRequest{.url = browser->opened.back().url, .followRedirects = false});
  ASSERT_TRUE(std::holds_alternative<net::HttpResponse>(authorize));
  EXPECT_TRUE(broker->acceptRedirect(*std::get<net::HttpResponse>(authorize).header("location")));
  // No spinning here either: accepting the redirect closes the waiting window at once, before the
  // token has been fetched.
  EXPECT_TRUE(visibleWindows().empty());
  ASSERT_TRUE(spinUntil([&] { return returned->done; }));
  EXPECT_EQ(returned->error, std::nullopt);
  EXPECT_EQ(json::parse(returned->result)["account"]["username"], "second@x.test");
  // One token request came from the embedded sheet and one from this answer; the two cancelled
  // sign-ins made none.
  EXPECT_EQ(idp.stats()["token"], 2);
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::markMainThread();
  // Must come before any widget is made. GTK strips the options it knows from the arguments,
  // leaving the rest to GoogleTest.
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
