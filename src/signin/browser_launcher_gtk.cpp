/*
 * Opens a web address by writing a local page that leads to it and having the desktop open that
 * page, through either the default https handler or the desktop portal. The open method wraps the
 * caller's callback in a Pending, whose ownership passes through GIO as a raw pointer and is taken
 * back by launched or portalAnswered. Every outcome is posted to the main loop through Pending.
 * The returned Page owns the written page, so it must be kept until the browser has read it.
 */
#include "signin/browser_launcher_gtk.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/c_handles.h"
#include "foundation/desktop_portal.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "signin/handoff_page.h"

namespace veltrix {
namespace {

using Status = BrowserLauncher::Status;

// Carries `done` through a GIO callback; answers "failed" if GIO drops it
// unanswered, so the caller always hears back.
struct Pending {
  explicit Pending(BrowserLauncher::Done d) : done(std::move(d)) {}
  // Covers paths that end without a result, such as an exception between creating the Pending and
  // answering it.
  ~Pending() {
    if (done) answer({Status::failed, "The launch ended without an answer."});
  }
  void answer(BrowserLauncher::Result result) {
    if (!done) return;
    // Emptying `done` before posting makes a second answer, and the destructor's, do nothing.
    // Posting instead of calling lets open return its Opened before the caller hears the result,
    // even for an immediate failure.
    postToMain([done = std::exchange(done, {}), result = std::move(result)] { done(result); });
  }
  BrowserLauncher::Done done;
};

void launched(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that openWithHandler released, so the Pending is freed on every path.
  // The try block keeps C++ exceptions from passing through GLib's C frames.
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
    g_autoptr(GVariant) handle =
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, &error);
    // The handle names the portal's request object and only its presence is examined. "launched"
    // therefore means that the portal accepted the call, not that a browser window has appeared.
    if (handle != nullptr) {
      pending->answer({Status::launched, {}});
    } else {
      pending->answer({Status::failed, std::string("The desktop portal refused: ") + error->message});
    }
  } catch (...) {
    Log().error("Browser launch: the portal's answer could not be handled");
  }
}

struct Page : BrowserLauncher::Opened {
  explicit Page(std::unique_ptr<ScopedHandoffPage> p) : page(std::move(p)) {}
  std::unique_ptr<ScopedHandoffPage> page;
};

class GtkBrowserLauncher : public BrowserLauncher {
 public:
  explicit GtkBrowserLauncher(GtkBrowserLauncherOptions options) : options_(std::move(options)) {}

  std::unique_ptr<Opened> open(const std::string& url, Done done) override {
    auto pending = std::make_unique<Pending>(std::move(done));
    // This text is reported when there is no folder, because create, which could replace it, is
    // then not called.
    std::string problem = "no folder of the user's own";
    const auto folder = options_.pageFolder ? options_.pageFolder() : std::nullopt;
    auto page = folder ? ScopedHandoffPage::create(*folder, url, options_.pageLinkText, &problem) : nullptr;
    if (!page) {
      pending->answer({Status::failed, "The page for the browser could not be written: " + problem});
      return nullptr;
    }
    if (options_.usePortal) {
      openWithPortal(*page, std::move(pending));
    } else {
      openWithHandler(*page, std::move(pending));
    }
    // Moving the pointer leaves the page object where it is. It is returned even when the launch
    // was already answered as failed, so the caller decides when it goes.
    return std::make_unique<Page>(std::move(page));
  }

 private:
  // The https handler, as the browser of the desktop, started on the page.
  void openWithHandler(const ScopedHandoffPage& page, std::unique_ptr<Pending> pending) {
    g_autoptr(GAppInfo) handler = g_app_info_get_default_for_uri_scheme("https");
    if (handler == nullptr) return pending->answer({Status::noHandler, "The desktop names no browser for https."});
    GObjectRef<GAppLaunchContext> context;
    // Without a GDK display the context stays null and the launch goes ahead without one. The
    // event time lets the window manager tie the new window to the user's click.
    if (GdkDisplay* display = gdk_display_get_default()) {
      GdkAppLaunchContext* gdkContext = gdk_display_get_app_launch_context(display);
      gdk_app_launch_context_set_timestamp(gdkContext, gtk_get_current_event_time());
      context = GObjectRef<GAppLaunchContext>::adopt(G_APP_LAUNCH_CONTEXT(gdkContext));
    }
    const std::string uri = page.uri();
    // A single node on the stack serves as the one-element list, so there is nothing to free. The
    // cast is needed only because GList holds non-const pointers.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    g_app_info_launch_uris_async(handler, &uris, context.get(), nullptr, launched, pending.release());
  }

  // The portal opens the page by its descriptor with the desktop's handler
  // of web pages. (OpenURI would start the browser with the address on its
  // command line.)
  void openWithPortal(const ScopedHandoffPage& page, std::unique_ptr<Pending> pending) {
    g_autoptr(GError) error = nullptr;
    // The session bus connection is shared and normally open already.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return pending->answer({Status::failed, std::string("No session bus: ") + error->message});
    // O_NOFOLLOW refuses a symbolic link in the page's place, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile. Read-only access matches the "writable" option below.
    const int fd = ::open(page.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      return pending->answer({Status::failed, std::string("The page for the browser cannot be opened: ") +
                                                  std::strerror(errno)});
    }
    g_autoptr(GUnixFDList) fds = g_unix_fd_list_new();
    // The list stores a duplicate of the descriptor, so the original is closed at once, whether or
    // not the append succeeded.
    const int index = g_unix_fd_list_append(fds, fd, &error);
    ::close(fd);
    if (index < 0) {
      return pending->answer({Status::failed, std::string("The page cannot be passed: ") + error->message});
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "writable", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "ask", g_variant_new_boolean(FALSE));
    // The "h" argument is a position in `fds`, not a descriptor number; the first entry of a new
    // list is 0. The empty string means no parent window, and g_variant_new consumes the options
    // builder.
    g_dbus_connection_call_with_unix_fd_list(bus, kDesktopPortalName, kDesktopPortalPath,
                                             "org.freedesktop.portal.OpenURI", "OpenFile",
                                             g_variant_new("(sha{sv})", "", index, &options), G_VARIANT_TYPE("(o)"),
                                             G_DBUS_CALL_FLAGS_NONE, -1, fds, nullptr, portalAnswered,
                                             pending.release());
  }

  // pageFolder is asked again on each open, and an empty callable counts as having no folder.
  GtkBrowserLauncherOptions options_;
};

}  // namespace

// Any of the three signs is enough. SNAP counts when merely set, while GTK_USE_PORTAL must be
// exactly "1". The error_code overload makes a failed file check read as "not there" instead of
// throwing.
bool runsSandboxed(const EnvironmentLookup& env) {
  std::error_code ignored;
  return std::filesystem::exists("/.flatpak-info", ignored) || env("SNAP").has_value() ||
         env("GTK_USE_PORTAL") == std::optional<std::string>("1");
}

std::shared_ptr<BrowserLauncher> makeGtkBrowserLauncher(GtkBrowserLauncherOptions options) {
  return std::make_shared<GtkBrowserLauncher>(options);
}

}  // namespace veltrix
