#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/localization.h"
#include "net/proxy_sign_in.h"
#include "signin/secret_store.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// The proxy sign-in of the application's requests and of its pages: the
// credentials the user chose to remember for a proxy, from the Secret
// Service (never a file), and when there are none or the proxy refused
// them, a dialog over the main window with the user name, the password and
// "Remember". One dialog per proxy at a time: every request that asks
// meanwhile (the app's and the page's) gets the same answer. "Cancel"
// answers none.
//
// The keyring is used on a thread of its own, the dialog on the main thread;
// answers come on either. `parent` (main thread) answers the window the
// dialog sits over, or null. `store` null: nothing is remembered. The
// dialog's words are `texts`' (by default the locale's language); each entry
// has its label, which names it to screen readers and whose underlined
// letter reaches it with Alt, and Enter signs in.
std::shared_ptr<net::ProxySignIn> makeDesktopProxySignIn(std::shared_ptr<SecretStore> store,
                                                         std::function<GtkWindow*()> parent,
                                                         Localization texts = {});

// The keyring service the proxies' credentials are kept under.
constexpr const char* kProxyKeyringService = "com.veltrix.desktop.proxy";

// The names of the dialog's parts, for whoever drives it (tests, accessibility).
constexpr const char* kProxyDialogUser = "proxy-user";
constexpr const char* kProxyDialogPassword = "proxy-password";
constexpr const char* kProxyDialogRemember = "proxy-remember";
constexpr const char* kProxyDialogName = "proxy-sign-in";

}  // namespace veltrix
