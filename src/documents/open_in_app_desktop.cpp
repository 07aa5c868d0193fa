/*
 * Builds the set of callbacks through which the open-in-application endpoint reaches a GIO
 * desktop. gioDesktop() fills them mostly with thin forwards to the services it is given, plus
 * local helpers that ask the session bus, look up desktop entries and turn paths into URIs. The
 * display variant starts from this result, replaces the URL hand-off and adds a picker. The
 * software store is asked over D-Bus without blocking on its answer, though the checks before that
 * call do block.
 */
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <mutex>

#include "documents/ep_open_in_app.h"
#include "documents/executable_content.h"
#include "documents/opened_copies.h"
#include "foundation/c_handles.h"
#include "foundation/desktop_apps.h"
#include "foundation/log.h"
#include "foundation/shell_executor.h"

namespace veltrix {
namespace {

constexpr const char* kPackageKit = "org.freedesktop.PackageKit";
// How long a refusal of the store may take to arrive; a store that is still
// silent then is talking to the user.
constexpr guint kStoreRefusalMs = 2000;

// True when `name` is running on the bus or the bus could start it on demand. Both calls are
// synchronous with a 5000 ms limit, so a stuck bus can hold the caller for about 10 seconds. A
// failed call counts as "not found" and the next method is tried.
bool nameAvailable(GDBusConnection* bus, const char* name) {
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool owner = std::string_view(method) == "NameHasOwner";
    auto reply = GObjectRef<GVariant>::adopt(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        owner ? g_variant_new("(s)", name) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    if (!reply) continue;
    bool found = false;
    if (owner) {
      gboolean has = FALSE;
      g_variant_get(reply.get(), "(b)", &has);
      found = has;
    } else {
      // Only the array is allocated here; its strings point into `reply`, so the comparison has to
      // finish before the reset below.
      g_autofree const char** names = nullptr;
      g_variant_get(reply.get(), "(^a&s)", &names);
      for (const char** it = names; it && *it; ++it) found = found || g_strcmp0(*it, name) == 0;
    }
    reply.reset();
    if (found) return true;
  }
  return false;
}

struct StoreCall {
  std::function<void(bool)> done;
};

// Guesses the type from a made-up name, so "docx" is looked up as "file.docx" with no content to
// help. An uncertain guess, no session bus or no PackageKit answers false through `done` before
// this function returns.
void storeSearch(const std::string& extension, std::function<void(bool)> done) {
  gboolean uncertain = FALSE;
  g_autofree char* type = g_content_type_guess(("file." + extension).c_str(), nullptr, 0, &uncertain);
  if (type == nullptr || uncertain) {
    done(false);
    return;
  }
  auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus || !nameAvailable(bus.get(), kPackageKit)) {
    done(false);
    return;
  }
  g_autofree char* mimeType = g_content_type_get_mime_type(type);
  const char* types[] = {mimeType ? mimeType : type, nullptr};
  // The reply callback and the timer own separate heap cells that share one StoreCall. Whichever
  // ends first frees only its own cell, and the call lives on for the other.
  auto* call = new std::shared_ptr<StoreCall>(std::make_shared<StoreCall>(StoreCall{std::move(done)}));
  auto* timeoutRef = new std::shared_ptr<StoreCall>(*call);
  // G_MAXINT switches off the D-Bus timeout, because the reply may wait on the user for longer
  // than the default limit.
  g_dbus_connection_call(
      bus.get(), kPackageKit, "/org/freedesktop/PackageKit", "org.freedesktop.PackageKit.Modify", "InstallMimeTypes",
      g_variant_new("(u^ass)", 0u, types, "hide-finished"), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<StoreCall>> call(static_cast<std::shared_ptr<StoreCall>*>(data));
        GError* rawError = nullptr;
        auto reply = GObjectRef<GVariant>::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result,
                                                                                &rawError));
        GErrorPtr error(rawError);
        const bool answered = static_cast<bool>(reply);
        reply.reset();
        if (error) Log().verbose(std::string("Software store: ") + error->message);
        (*call)->done(answered);
      },
      call);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kStoreRefusalMs,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<StoreCall>*>(data))->done(true);
        return G_SOURCE_REMOVE;
      },
      timeoutRef, [](gpointer data) { delete static_cast<std::shared_ptr<StoreCall>*>(data); });
}

// The base name of the program behind a desktop entry: "/usr/bin/foo" gives "foo". None when the
// id has no entry or the entry names no program.
std::optional<std::string> executableName(const std::string& appId) {
  auto app = GObjectRef<GDesktopAppInfo>::adopt(g_desktop_app_info_new(appId.c_str()));
  if (!app) return std::nullopt;
  const char* executable = g_app_info_get_executable(G_APP_INFO(app.get()));
  if (executable == nullptr || *executable == '\0') return std::nullopt;
  g_autofree char* base = g_path_get_basename(executable);
  return std::string(base);
}

std::string fileUri(const std::string& path) {
  auto file = GObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

}  // namespace

// The lambdas capture copies of the members they need, never a reference to `services`, so that
// struct may go once this returns.
OpenInAppDesktop EPOpenInApp::gioDesktop(const DesktopServices& services) {
  OpenInAppDesktop desktop;
  desktop.fileType = [lookup = services.fileTypes](const std::string& extension) { return lookup->query(extension); };
  desktop.openWithApp = [shell = services.shell](const std::string& target, const std::string& appId) {
    return shell->openWithApp(target, appId);
  };
  desktop.openDefault = [shell = services.shell](const std::string& target, const FileTypeInfo& info) {
    return shell->open(target, info);
  };
  desktop.launchPicked = [apps = services.apps](const std::string& path, const std::string& appId) {
    return apps->launch(appId, fileUri(path));
  };
  desktop.executableName = executableName;
  desktop.contentTypeOfFile = [apps = services.apps](const std::string& path) { return apps->contentTypeOfFile(path); };
  desktop.holdsExecutable = holdsExecutableContent;
  desktop.openSchemeUrl = [apps = services.apps](const std::string& url) { return apps->openWithDefault(url); };
  desktop.storeSearch = storeSearch;
  desktop.copiesFolder = services.copiesFolder;
  // Read once, at the first request that asks. Without shipped files there
  // is no list (never a file of the working folder).
  struct SharePointApps {
    std::once_flag once;
    std::set<std::string> apps;
  };
  desktop.sharePointApps = [folder = services.resourceFolder,
                            cache = std::make_shared<SharePointApps>()]() -> const std::set<std::string>& {
    // Later callers read the set without a lock, which holds because nothing changes it after this
    // call. A failed load leaves an empty set and is not tried again.
    std::call_once(cache->once, [&] {
      if (!folder.empty()) cache->apps = loadSharePointApps(folder / "appdata.json").value_or(std::set<std::string>{});
    });
    return cache->apps;
  };
  desktop.copies = services.copies;
  return desktop;
}

}  // namespace veltrix
