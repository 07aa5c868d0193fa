/*
 * Opens files and URLs through the desktop's applications. A target is tried as an existing path
 * first, then as an absolute URL, and what is left is treated as a path. When a particular
 * application is asked for, the target's content types are collected and the application is
 * launched if it is registered for one of them; otherwise the choice goes to the default handler.
 * A returned RunningApp comes from a direct launch; requests handed to the desktop's default
 * opening return null, so null does not by itself mean failure.
 */
#include "foundation/shell_executor.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>

#include "foundation/c_handles.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

using GUriPtr = std::unique_ptr<GUri, CFree<g_uri_unref>>;

// Empty text counts as blank too, since the search then finds nothing.
bool isBlank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

// GLib and the file system calls take C strings, which would end at an embedded NUL and so name a
// different target than the text does.
bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool existsAsPath(const std::string& text) {
  if (hasNul(text)) return false;
  // With an error code the check does not throw on, say, an unreadable parent folder; such a path
  // counts as not existing.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(text), ec);
}

// A file URL for a path; a relative path counts from the current folder.
std::string fileUriOf(const std::string& path) {
  auto file = GObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

std::string parentUriOf(const std::string& path) {
  auto file = GObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
  auto parent = GObjectRef<GFile>::adopt(g_file_get_parent(file.get()));
  // The root folder has no parent, so its own URI is used then.
  GCharPtr uri(g_file_get_uri(parent ? parent.get() : file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

// An absolute URL: GUri accepts only text with a scheme.
GUriPtr parseUrl(const std::string& text) {
  if (hasNul(text)) return nullptr;
  return GUriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
}

// Trailing slashes go first: "/a/b/" gives "b", and "/" gives an empty name. Text without a slash
// is returned whole.
std::string lastComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Drops missing, empty and repeated types but keeps the order of adding, which decides what
// launchIfListed() and openWithDefaultApp() try first.
void addType(std::vector<std::string>& types, std::optional<std::string> type) {
  if (type && !type->empty() && std::find(types.begin(), types.end(), *type) == types.end()) {
    types.push_back(std::move(*type));
  }
}

// The ID of the handler that `info` marks as the default application.
std::optional<std::string> defaultHandlerId(const std::optional<FileTypeInfo>& info) {
  // Without a default application URL the handlers' marks are not looked at, and the caller falls
  // back to the desktop's default.
  if (!info || !info->defaultAppURL) return std::nullopt;
  for (const VerbHandler& handler : info->openHandlers) {
    if (handler.isDefault) return handler.name;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ShellExecutor::rawValue(Verb verb) { return verb == Verb::edit ? "edit" : "open"; }

ShellExecutor::ShellExecutor(DesktopApps& apps) : apps_(apps) {}

// The type found for the file itself comes before the one guessed from its name; when both agree
// the list has one entry.
std::vector<std::string> ShellExecutor::typesOfFile(const std::string& path) const {
  std::vector<std::string> types;
  addType(types, apps_.contentTypeOfFile(path));
  addType(types, apps_.contentTypeForName(lastComponent(path)));
  return types;
}

std::vector<std::string> ShellExecutor::typesOfUrl(const std::string& url) const {
  std::vector<std::string> types;
  if (GUriPtr uri = parseUrl(url)) {
    addType(types, apps_.contentTypeForName(lastComponent(g_uri_get_path(uri.get()))));
    addType(types, "x-scheme-handler/" + std::string(g_uri_get_scheme(uri.get())));
  }
  return types;
}

// Launches `appId` only when it is the default or a listed application for one of `types`, and
// stops at the first type that matches. An empty ID or an empty type list ends in the logged
// refusal and null, with no other application tried in its place.
std::shared_ptr<RunningApp> ShellExecutor::launchIfListed(const std::string& appId, const std::string& uri,
                                                          const std::vector<std::string>& types) const {
  for (const std::string& type : types) {
    std::optional<AppEntry> defaultApp = apps_.defaultApp(type);
    std::vector<AppEntry> listed = apps_.appsForType(type);
    // The default is compared separately, so it qualifies even when the list for the type does not
    // contain it.
    bool found = (defaultApp && defaultApp->id == appId) ||
                 std::any_of(listed.begin(), listed.end(), [&](const AppEntry& app) { return app.id == appId; });
    if (found && !appId.empty()) return apps_.launch(appId, uri);
  }
  std::string typeNames;
  for (const std::string& type : types) typeNames += (typeNames.empty() ? "" : ", ") + type;
  Log().warning("Open with \"" + appId + "\" refused: not an application for " +
                (typeNames.empty() ? std::string("this target") : typeNames));
  return nullptr;
}

// Starts the default application of the first type that has one, which gives the caller a
// RunningApp. If no type has one, the desktop is asked to open the URI and null is returned.
std::shared_ptr<RunningApp> ShellExecutor::openWithDefaultApp(const std::string& path) const {
  std::string uri = fileUriOf(path);
  for (const std::string& type : typesOfFile(path)) {
    if (std::optional<AppEntry> app = apps_.defaultApp(type)) return apps_.launch(app->id, uri);
  }
  apps_.openWithDefault(uri);
  return nullptr;
}

std::shared_ptr<RunningApp> ShellExecutor::open(std::string_view target, const std::optional<FileTypeInfo>& info,
                                                Verb /*verb*/) const {
  if (isBlank(target)) return nullptr;
  std::string text(target);
  std::optional<std::string> chosen = defaultHandlerId(info);

  // The path test comes before the URL test, so an existing file whose name looks like a URL, such
  // as "mailto:x", is opened as a file.
  if (existsAsPath(text)) {
    if (chosen) return launchIfListed(*chosen, fileUriOf(text), typesOfFile(text));
    return openWithDefaultApp(text);
  }
  if (parseUrl(text)) {
    if (chosen) return launchIfListed(*chosen, text, typesOfUrl(text));
    apps_.openWithDefault(text);
    return nullptr;
  }
  // Neither an existing path nor a URL: the text is still handed over as a file URI, and a handler
  // chosen in `info` is not consulted.
  if (!hasNul(text)) apps_.openWithDefault(fileUriOf(text));
  return nullptr;
}

std::shared_ptr<RunningApp> ShellExecutor::openWithApp(std::string_view target, std::string_view appId) const {
  if (isBlank(target)) return nullptr;
  std::string text(target);
  std::string id(appId);

  if (existsAsPath(text)) return launchIfListed(id, fileUriOf(text), typesOfFile(text));
  if (parseUrl(text)) return launchIfListed(id, text, typesOfUrl(text));
  if (hasNul(text)) return nullptr;
  // Nothing exists at this path to inspect, so the type can come from the name alone; if that
  // gives none, the launch is refused.
  std::vector<std::string> types;
  addType(types, apps_.contentTypeForName(lastComponent(text)));
  return launchIfListed(id, fileUriOf(text), types);
}

void ShellExecutor::openFile(std::string_view path) const {
  std::string text(path);
  if (text.empty() || hasNul(text)) return;
  apps_.openWithDefault(fileUriOf(text));
}

void ShellExecutor::showInFolder(std::string_view path) const {
  std::string text(path);
  if (text.empty() || hasNul(text)) return;
  if (!apps_.showItem(fileUriOf(text))) apps_.openWithDefault(parentUriOf(text));
}

}  // namespace veltrix
