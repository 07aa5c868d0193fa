#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/c_handles.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GFileMonitor GFileMonitor;

namespace veltrix {

// Prepares the web context shared by the application's web views (main page,
// preview, popups): it loads our web-process extension (the bridge's message
// intake) and trusts the local server's own certificate for the loopback host names
// "localhost" and "127.0.0.1", and no other certificate or host. TLS errors
// otherwise fail the load.
//
// The certificate is the first one of the PEM file given (the certificate
// manager's "tls/cert.pem" in the data folder); it is read first in the main
// loop's next turn, ahead of anything else there, and again whenever the file
// changes, so a renewed certificate is trusted too. A missing or unreadable
// file trusts nothing. (It is read with OpenSSL and handed to WebKit as its
// DER bytes, see der_certificate.h: GIO's TLS backend, tens of milliseconds
// and some 2.5 MiB, is not loaded for it.)
//
// `userAgent`, when not empty, is the user agent of every page of the
// context: the extension sends it as the User-Agent header and answers it as
// `navigator.userAgent` (WebKit's own setting refuses texts that are no valid
// header product list).
//
// Main thread only; create it before the context's first web view. It keeps
// a reference to the context.
class WebContext {
 public:
  WebContext(WebKitWebContext* context, const std::filesystem::path& extensionsDir,
             std::optional<std::filesystem::path> serverCertificate, const std::string& userAgent = {});
  ~WebContext();
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  WebKitWebContext* context() const { return context_.get(); }

  // Reads the certificate file again and trusts what it holds now.
  void refreshServerTrust();

 private:
  GObjectRef<WebKitWebContext> context_;
  std::optional<std::filesystem::path> certificate_;
  GObjectRef<GFileMonitor> monitor_;
  unsigned firstRead_ = 0;
};

}  // namespace veltrix
