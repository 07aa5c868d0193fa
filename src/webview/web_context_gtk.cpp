#include "webview/web_context.h"

#include <system_error>

#include <webkit2/webkit2.h>

#include "foundation/log.h"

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
  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) certificate = g_tls_certificate_new_from_file(certificate_->c_str(), &error);
  if (certificate == nullptr) {
    Log().warning(std::string("WebContext: cannot read the local server certificate: ") + error->message);
    return;
  }
  for (const char* host : kLoopbackHosts) {
    webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate, host);
  }
}

}  // namespace veltrix
