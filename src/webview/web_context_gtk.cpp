#include "webview/web_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <system_error>
#include <vector>

#include <webkit2/webkit2.h>

#include "crypto/crypto_helper.h"
#include "foundation/log.h"
#include "webview/der_certificate.h"

namespace veltrix {
namespace {

constexpr const char* kLoopbackHosts[] = {"localhost", "127.0.0.1"};

void onCertificateChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self) {
  try {
    if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_CREATED ||
        event == G_FILE_MONITOR_EVENT_RENAMED || event == G_FILE_MONITOR_EVENT_MOVED_IN) {
      static_cast<WebContext*>(self)->refreshServerTrust();
    }
  } catch (...) {
    Log().error("WebContext: certificate refresh failed");
  }
}

// The DER bytes of the file's first PEM certificate, checked to be one; none
// with `why` when there is none.
std::optional<std::vector<unsigned char>> firstCertificateDer(const std::filesystem::path& path, std::string& why) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  const int size = certificate ? i2d_X509(certificate.get(), nullptr) : -1;
  if (size <= 0) {
    why = CryptoHelper::takeOpenSslError();
    if (why.empty()) why = "no PEM certificate in " + path.string();
    return std::nullopt;
  }
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(certificate.get(), &out);
  return der;
}

}  // namespace

WebContext::WebContext(WebKitWebContext* context, const std::filesystem::path& extensionsDir,
                       std::optional<std::filesystem::path> serverCertificate, const std::string& userAgent)
    : context_(GObjectRef<WebKitWebContext>::ref(context)), certificate_(std::move(serverCertificate)) {
  webkit_web_context_set_web_extensions_initialization_user_data(context_.get(),
                                                                 g_variant_new("(s)", userAgent.c_str()));
  webkit_website_data_manager_set_tls_errors_policy(webkit_web_context_get_website_data_manager(context_.get()),
                                                    WEBKIT_TLS_ERRORS_POLICY_FAIL);
  // No folder means no extension: an empty path would be the working folder.
  if (!extensionsDir.empty()) {
    webkit_web_context_set_web_extensions_directory(context_.get(), extensionsDir.c_str());
  }
  if (certificate_) {
    // Watch the folder's file by name: the certificate manager replaces it
    // atomically, which a monitor on the old inode would miss.
    g_autoptr(GFile) file = g_file_new_for_path(certificate_->c_str());
    monitor_ =
        GObjectRef<GFileMonitor>::adopt(g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr));
    if (monitor_) {
      g_signal_connect(monitor_.get(), "changed", G_CALLBACK(onCertificateChanged), this);
    }
  }
  if (certificate_) {
    firstRead_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
          auto* context = static_cast<WebContext*>(self);
          context->firstRead_ = 0;
          context->refreshServerTrust();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

WebContext::~WebContext() {
  if (firstRead_ != 0) g_source_remove(firstRead_);
  if (monitor_) {
    g_signal_handlers_disconnect_by_data(monitor_.get(), this);
    g_file_monitor_cancel(monitor_.get());
    monitor_.reset();
  }
  context_.reset();
}

void WebContext::refreshServerTrust() {
  if (!certificate_) {
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(*certificate_, ec)) {
    return;
  }
  // WebKit hands the trusted certificate to the network process as its DER
  // bytes; a certificate that only carries them spares this process GIO's
  // TLS backend.
  std::string why;
  const auto der = firstCertificateDer(*certificate_, why);
  if (!der) {
    Log().warning("WebContext: cannot read the local server certificate: " + why);
    return;
  }
  g_autoptr(GTlsCertificate) certificate = newDerCertificate(*der);
  for (const char* host : kLoopbackHosts) {
    webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate, host);
  }
}

}  // namespace veltrix
