/*
 * Answers registry and content-type questions through GIO and starts applications. launch()
 * collects the PIDs GLib reports, wraps each in a RunningApp and installs a child watch, whose
 * callback later marks that process ended. openWithDefault() goes through launchDefaultForUri(),
 * which chooses a handler itself so that it can adjust the child before it runs. showItem()
 * instead asks the file manager over the session bus and waits for its reply.
 */
#include "foundation/desktop_apps_gio.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <exception>

#include "foundation/c_handles.h"
#include "foundation/log.h"
#include "foundation/open_file_limit.h"

namespace veltrix {
namespace {


// Borrows `icon`; the caller keeps its reference. GLib returns null for an icon that has no string
// form, which becomes an empty text like a missing icon.
std::string iconString(GIcon* icon) {
  if (icon == nullptr) return {};
  GCharPtr text(g_icon_to_string(icon));
  return text ? std::string(text.get()) : std::string();
}

// Accepts null and gives none for it, so callers can pass a failed lookup straight in. The strings
// GIO returns belong to `app` and are copied, so the entry outlives it.
std::optional<AppEntry> entryOf(GAppInfo* app) {
  const char* id = app ? g_app_info_get_id(app) : nullptr;
  // Only applications with a desktop-file ID can be named and launched again.
  if (id == nullptr) return std::nullopt;
  AppEntry entry;
  entry.id = id;
  const char* name = g_app_info_get_display_name(app);
  entry.displayName = name ? name : id;
  if (G_IS_DESKTOP_APP_INFO(app)) {
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app));
    if (file) entry.desktopFile = file;
  }
  entry.icon = iconString(g_app_info_get_icon(app));
  return entry;
}

// Carries a share of the RunningApp through GLib's untyped user data. It keeps the object alive
// until the process ends, even when the launcher's caller has dropped its own pointer;
// deleteChildWatch() frees it with the watch.
struct ChildWatch {
  std::shared_ptr<RunningApp> app;
};

void childEnded(GPid pid, gint /*status*/, gpointer data) {
  try {
    g_spawn_close_pid(pid);
    static_cast<ChildWatch*>(data)->app->markTerminated();
  } catch (...) {
    // Handlers log their own failures; nothing may escape into GLib.
  }
}

void deleteChildWatch(gpointer data) { delete static_cast<ChildWatch*>(data); }

// GLib calls this during the launch call, once for each process it starts, so `data` may point at
// a vector on launch()'s stack.
void recordPid(GDesktopAppInfo* /*app*/, GPid pid, gpointer data) {
  auto* pids = static_cast<std::vector<GPid>*>(data);
  pids->push_back(pid);
}

}  // namespace

std::optional<std::string> GioDesktopApps::contentTypeForName(const std::string& fileName) {
  gboolean uncertain = FALSE;
  // Passing no data makes the guess rest on the name alone; the file need not exist.
  GCharPtr type(g_content_type_guess(fileName.c_str(), nullptr, 0, &uncertain));
  if (!type || uncertain) return std::nullopt;
  return std::string(type.get());
}

std::optional<std::string> GioDesktopApps::contentTypeOfFile(const std::string& path) {
  auto file = GObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
  // Follows symbolic links, so a link gives its target's type. A missing or unreadable file gives
  // null.
  auto info = GObjectRef<GFileInfo>::adopt(
      g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  if (!info) return std::nullopt;
  const char* type = g_file_info_get_content_type(info.get());
  if (type == nullptr) return std::nullopt;
  return std::string(type);
}

bool GioDesktopApps::isDataType(const std::string& contentType) {
  // shared-mime-info makes every type but the inode/ ones a subclass of this.
  return g_content_type_is_a(contentType.c_str(), "application/octet-stream");
}

std::string GioDesktopApps::iconOfType(const std::string& contentType) {
  auto icon = GObjectRef<GIcon>::adopt(g_content_type_get_icon(contentType.c_str()));
  return iconString(icon.get());
}

std::optional<AppEntry> GioDesktopApps::defaultApp(const std::string& contentType) {
  // FALSE also admits applications that take only local paths and not URIs.
  auto app = GObjectRef<GAppInfo>::adopt(g_app_info_get_default_for_type(contentType.c_str(), FALSE));
  return entryOf(app.get());
}

std::vector<AppEntry> GioDesktopApps::appsForType(const std::string& contentType) {
  std::vector<AppEntry> entries;
  for (const auto& app : adoptAll<GAppInfo>(g_app_info_get_all_for_type(contentType.c_str()))) {
    // An application without an ID is skipped; the others keep GIO's order.
    if (auto entry = entryOf(app.get())) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::shared_ptr<RunningApp> GioDesktopApps::launch(const std::string& appId, const std::string& uri) {
  auto app = GObjectRef<GDesktopAppInfo>::adopt(g_desktop_app_info_new(appId.c_str()));
  if (!app) return nullptr;
  auto context = GObjectRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
  // A zeroed GList on the stack is a complete list of one element. The const_cast only satisfies
  // the untyped field; `uri` outlives the call.
  GList uris{};
  uris.data = const_cast<char*>(uri.c_str());
  std::vector<GPid> pids;
  GError* rawError = nullptr;
  // The child is not reaped by GLib so that its PID stays ours to watch; the
  // child watch below reaps it.
  gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      app.get(), &uris, context.get(), GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      restoreOpenFileLimitInChild, nullptr, recordPid, &pids, &rawError);
  GErrorPtr error(rawError);

  std::shared_ptr<RunningApp> running;
  // Every process gets a watch, also when the launch is then reported as failed, since nothing
  // else would reap it. With PIDs 4100 and 4101 both are watched and the caller receives the
  // RunningApp of 4100.
  for (GPid pid : pids) {
    auto process = std::make_shared<RunningApp>(pid, appId);
    g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, childEnded, new ChildWatch{process}, deleteChildWatch);
    if (!running) running = process;
  }
  if (!launched) {
    Log().verbose("Could not start " + appId + ": " + (error ? error->message : "unknown error"));
    return nullptr;
  }
  // Started over D-Bus: the application runs, but not as a process of ours.
  if (!running) running = std::make_shared<RunningApp>(0, appId);
  return running;
}

bool GioDesktopApps::openWithDefault(const std::string& uri) {
  auto context = GObjectRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
  std::string error;
  const bool opened = launchDefaultForUri(uri, context.get(), &error);
  if (!opened) Log().verbose("Could not open " + uri + ": " + error);
  return opened;
}

// Looks for a handler by URI scheme first, then by asking GIO about the file itself, which covers
// a "file:" URI whose handler depends on its content type. `error` may be null and is written only
// on failure.
bool launchDefaultForUri(const std::string& uri, GAppLaunchContext* context, std::string* error) {
  GObjectRef<GAppInfo> app;
  GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
  if (scheme && *scheme) app = GObjectRef<GAppInfo>::adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
  if (!app) {
    auto file = GObjectRef<GFile>::adopt(g_file_new_for_uri(uri.c_str()));
    app = GObjectRef<GAppInfo>::adopt(g_file_query_default_handler(file.get(), nullptr, nullptr));
  }
  GError* rawError = nullptr;
  gboolean opened = FALSE;
  // Only this desktop-file call accepts a child setup function, which restores the open-file limit
  // in the new process. PIDs are not requested and G_SPAWN_DO_NOT_REAP_CHILD is absent, so GLib
  // does the reaping.
  if (app && G_IS_DESKTOP_APP_INFO(app.get())) {
    GList uris{};
    uris.data = const_cast<char*>(uri.c_str());
    opened = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app.get()), &uris, context,
                                                       G_SPAWN_SEARCH_PATH, restoreOpenFileLimitInChild, nullptr,
                                                       nullptr, nullptr, &rawError);
  } else {
    // Reached when no handler was found or it is not a desktop-file application; GIO then makes
    // its own choice, without the child setup.
    opened = g_app_info_launch_default_for_uri(uri.c_str(), context, &rawError);
  }
  GErrorPtr failure(rawError);
  if (!opened && error) *error = failure ? failure->message : "unknown error";
  return opened;
}

bool GioDesktopApps::showItem(const std::string& fileUri) {
  GError* rawError = nullptr;
  auto bus = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
  GErrorPtr error(rawError);
  if (!bus) return false;
  const char* uris[] = {fileUri.c_str(), nullptr};
  rawError = nullptr;
  // Blocks the calling thread until the reply, an error or kFileManagerTimeoutMs. The call
  // consumes the floating GVariant of arguments, so only the reply needs a holder.
  auto reply = GObjectRef<GVariant>::adopt(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
      nullptr, &rawError));
  error.reset(rawError);
  if (reply) return true;
  // A file manager that is still starting may show the item after all; opening
  // the folder as well would give two windows.
  return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

}  // namespace veltrix
