#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/localization.h"
#include "net/client_certificates.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// The client-certificate prompt of the page and the application's requests:
// a picker over the main window listing the certificates on the user's
// tokens (subject, issuer, expiry, token), read by `list` on a thread of its
// own, and a PIN dialog for the chosen certificate's token. The PIN goes to
// the caller only: never logged, never kept here. One picker and one PIN
// dialog per host at a time; every question meanwhile gets the same answer.
//
// `parent` (main thread) answers the window the dialogs sit over, or null.
// `list` null: listTokenCertificates(). The dialogs' words are `texts'` (by
// default the locale's language); the list and the PIN entry are named by
// their labels, whose underlined letter reaches them with Alt; Enter
// chooses or unlocks, Escape cancels.
std::shared_ptr<net::ClientCertificatePrompt> makeDesktopClientCertificatePrompt(
    std::function<GtkWindow*()> parent, std::function<std::vector<net::TokenCertificate>()> list = nullptr,
    Localization texts = {});

// The names of the dialogs' parts, for whoever drives them (tests, accessibility).
constexpr const char* kCertificateDialogName = "client-certificate";
constexpr const char* kCertificateDialogList = "client-certificate-list";
constexpr const char* kPinDialogName = "token-pin";
constexpr const char* kPinDialogEntry = "token-pin-entry";

}  // namespace veltrix
