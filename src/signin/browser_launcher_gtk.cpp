#include "signin/browser_launcher_gtk.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "foundation/c_handles.h"
#include "foundation/desktop_portal.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"

namespace veltrix {
namespace {

using Status = BrowserLauncher::Status;

// Carries `done` through a GIO callback; answers "failed" if GIO drops it
// unanswered, so the caller always hears back.
struct Pending {
  explicit Pending(BrowserLauncher::Done d) : done(std::move(d)) {}
  ~Pending() {
    if (done) answer({Status::failed, "The launch ended without an answer."});
  }
  void answer(BrowserLauncher::Result result) {
    if (!done) return;
    postToMain([done = std::exchange(done, {}), result = std::move(result)] { done(result); });
  }
  BrowserLauncher::Done done;
};

void launched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  try {
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error)) {
      pending->answer({Status::launched, {}});
    } else {
      pending->answer({Status::failed, error != nullptr ? error->message : "The browser did not start."});
    }
  } catch (...) {
    Log().error("Browser launch: the answer could not be handled");
  }
}

void portalAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  try {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) handle = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (handle != nullptr) {
      pending->answer({Status::launched, {}});
    } else {
      pending->answer({Status::failed, std::string("The desktop portal refused: ") + error->message});
    }
  } catch (...) {
    Log().error("Browser launch: the portal's answer could not be handled");
  }
}

class GtkBrowserLauncher : public BrowserLauncher {
 public:
  explicit GtkBrowserLauncher(GtkBrowserLauncherOptions options) : options_(options) {}

  void open(const std::string& url, Done done) override {
    auto pending = std::make_unique<Pending>(std::move(done));
    if (options_.usePortal) return openWithPortal(url, std::move(pending));
    g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("https");
    if (handler == nullptr) return pending->answer({Status::noHandler, "The desktop names no browser for https."});
    GObjectRef<GAppLaunchContext> context;
    if (GdkDisplay* display = gdk_display_get_default()) {
      GdkAppLaunchContext* gdkContext = gdk_display_get_app_launch_context(display);
      gdk_app_launch_context_set_timestamp(gdkContext, gtk_get_current_event_time());
      context = GObjectRef<GAppLaunchContext>::adopt(G_APP_LAUNCH_CONTEXT(gdkContext));
    }
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    g_app_info_launch_uris_async(handler, &uris, context.get(), nullptr, launched, pending.release());
  }

 private:
  void openWithPortal(const std::string& url, std::unique_ptr<Pending> pending) {
    g_autoptr(GError) error = nullptr;
    // The session bus connection is shared and normally open already.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return pending->answer({Status::failed, std::string("No session bus: ") + error->message});
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_call(bus, kDesktopPortalName, kDesktopPortalPath,
                           "org.freedesktop.portal.OpenURI", "OpenURI",
                           g_variant_new("(ssa{sv})", "", url.c_str(), &options), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, portalAnswered, pending.release());
  }

  GtkBrowserLauncherOptions options_;
};

}  // namespace

bool runsSandboxed(const EnvironmentLookup& env) {
  std::error_code ignored;
  return std::filesystem::exists("/.flatpak-info", ignored) || env("SNAP").has_value() ||
         env("GTK_USE_PORTAL") == std::optional<std::string>("1");
}

std::shared_ptr<BrowserLauncher> makeGtkBrowserLauncher(GtkBrowserLauncherOptions options) {
  return std::make_shared<GtkBrowserLauncher>(options);
}

}  // namespace veltrix
