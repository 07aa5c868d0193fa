// Shows one of the application's own dialogs, as the application makes it,
// for a test in another process to walk over the accessibility bus and drive
// with real keys. Prints "shown" once it is up and then one line with the
// answer ("answer <text>", "answer none"), and ends.
//
//   veltrix_dialog_host proxy|certificate|pin|wait
//
// The words follow the locale (LANGUAGE), as in the application when the
// user chose no language.
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "foundation/localization.h"
#include "foundation/main_thread.h"
#include "signin/client_certificate_prompt_gtk.h"
#include "signin/proxy_sign_in_gtk.h"
#include "signin/sign_in_wait_window_gtk.h"

namespace {

using namespace veltrix;

void finish(const std::string& answer) {
  std::cout << "answer " << answer << std::endl;
  gtk_main_quit();
}

std::vector<net::TokenCertificate> twoCertificates() {
  return {{"pkcs11:token=Card;id=%01;type=cert", "pkcs11:token=Card;id=%01;type=private", "Ada Lovelace",
           "Example Issuing CA", "2031-05-01", "Company card"},
          {"pkcs11:token=Card;id=%02;type=cert", "pkcs11:token=Card;id=%02;type=private", "Ada (signing)",
           "Example Issuing CA", "2030-01-31", "Company card"}};
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  markMainThread();
  const std::string which = argc > 1 ? argv[1] : "";
  const Localization texts;
  std::shared_ptr<net::ProxySignIn> proxy;
  std::shared_ptr<net::ClientCertificatePrompt> certificates;
  std::unique_ptr<SignInWaitWindow::Shown> wait;
  std::shared_ptr<SignInWaitWindow> waitWindow;
  if (which == "proxy") {
    proxy = makeDesktopProxySignIn(nullptr, [] { return static_cast<GtkWindow*>(nullptr); }, texts);
    proxy->credentialsFor("http://127.0.0.1:3128", false, [](std::optional<net::ProxyCredentials> c) {
      finish(c ? c->user + ":" + c->password : "none");
    });
  } else if (which == "certificate" || which == "pin") {
    certificates = makeDesktopClientCertificatePrompt([] { return static_cast<GtkWindow*>(nullptr); },
                                                      twoCertificates, texts);
    if (which == "certificate") {
      certificates->chooseCertificate("files.example.com", [](std::optional<net::TokenCertificate> c) {
        finish(c ? c->subject : "none");
      });
    } else {
      certificates->askPin("files.example.com", twoCertificates()[0], false,
                           [](std::optional<std::string> pin) { finish(pin ? *pin : "none"); });
    }
  } else if (which == "wait") {
    waitWindow = makeGtkSignInWaitWindow([] { return static_cast<GtkWindow*>(nullptr); }, texts);
    wait = waitWindow->show({.cancel = [] { finish("cancel"); }, .signInHere = [] { finish("here"); }});
  } else {
    std::cerr << "usage: veltrix_dialog_host proxy|certificate|pin|wait\n";
    return 2;
  }
  g_idle_add(
      [](gpointer) -> gboolean {
        std::cout << "shown" << std::endl;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
