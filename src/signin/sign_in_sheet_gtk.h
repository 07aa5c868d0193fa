#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "signin/sign_in_sheet.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

struct GtkSignInSheetOptions {
  // The sheet's own website data (cookies persist, so a sign-in is reused by
  // later sheets) and cache; never the application's pages' store.
  std::filesystem::path dataFolder;
  std::filesystem::path cacheFolder;
  // The window the sheet is modal over; when empty or it gives none, the
  // active window, else the first visible one.
  std::function<GtkWindow*()> parent;
  // Tests only: a certificate (PEM file) accepted for one host, so that a
  // fake identity provider with its own CA can serve the sheet.
  std::optional<std::filesystem::path> testCertificate;
  std::string testCertificateHost;
};

// The sign-in sheet as a modal GtkWindow with a WebKitWebView of its own web
// context: no bridge extension, no scripts, no message handlers; TLS errors
// fail the load. Any navigation that reaches the redirect URI (redirects and
// new-window requests included) ends the sheet with that URL; popups the
// identity provider opens load in the sheet itself. Closing the window is
// "authentication_canceled"; a page that fails to load ends it with
// "authentication_failed".
//
// Main thread only.
std::shared_ptr<SignInSheet> makeGtkSignInSheet(GtkSignInSheetOptions options);

}  // namespace veltrix
