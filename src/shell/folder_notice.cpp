/*
 * Tests the two folders the application writes to and reports those that fail. The findings pass
 * as a list from the check to two formatters, one giving an English line per folder, the other a
 * single translated notice. The lines go out first and need no desktop, so a report remains even
 * when no notification service can be had. A separate factory connects such a service to the
 * session bus.
 */
#include "shell/folder_notice.h"

#include <gio/gio.h>

#include "appcore/desktop_entry.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "signin/browser_launcher_gtk.h"

namespace veltrix {
namespace fs = std::filesystem;

std::vector<UnwritableFolder> findUnwritableFolders(const ProcessIdentity& identity) {
  std::vector<UnwritableFolder> found;
  const auto check = [&found](UnwritableFolder::Role role, const fs::path& folder) {
    // An empty result means the folder can be written, so only failures enter the list.
    if (auto problem = checkFolderWritable(folder)) found.push_back({role, folder, *problem});
  };
  check(UnwritableFolder::Role::data, identity.userDataFolder());
  check(UnwritableFolder::Role::largeTemp, largeTempFolderLocation(identity.environment));
  return found;
}

std::string unwritableFolderLine(const UnwritableFolder& folder) {
  const bool data = folder.role == UnwritableFolder::Role::data;
  return Globals::getProductName() + ": the " + (data ? "data folder " : "temporary folder for large files ") +
         folder.folder.string() + " cannot be written (" + folder.problem.reason() + "); " +
         (data ? "settings, the log and opened copies are not kept"
               : "clipboard copies, opened documents and updates cannot be downloaded");
}

DesktopNotice unwritableFoldersNotice(const std::vector<UnwritableFolder>& folders, const Localization& texts,
                                      const std::string& displayName) {
  DesktopNotice notice;
  notice.title = texts.string("folder.title", {displayName});
  for (const auto& folder : folders) {
    std::string reason;
    switch (folder.problem.kind) {
      case FolderProblem::Kind::readOnly: reason = texts.string("folder.readOnly"); break;
      case FolderProblem::Kind::noSpace: reason = texts.string("folder.noSpace"); break;
      case FolderProblem::Kind::permission: reason = texts.string("folder.permission"); break;
      // This kind has no text to translate, so the notice carries the same reason as the English
      // line.
      case FolderProblem::Kind::other: reason = folder.problem.reason(); break;
    }
    // The break goes only between sentences: two folders give one line break, a single folder
    // gives none.
    if (!notice.body.empty()) notice.body += "\n";
    notice.body += texts.string(folder.role == UnwritableFolder::Role::data ? "folder.data" : "folder.largeTemp",
                                {folder.folder.string(), reason});
  }
  return notice;
}

std::shared_ptr<DesktopNotifications> reportUnwritableFolders(
    const ProcessIdentity& identity, const Localization& texts, std::FILE* errors,
    const std::function<std::shared_ptr<DesktopNotifications>()>& notifications) {
  const auto folders = findUnwritableFolders(identity);
  if (folders.empty()) return nullptr;
  for (const auto& folder : folders) {
    const std::string line = unwritableFolderLine(folder);
    if (errors != nullptr) {
      std::fprintf(errors, "%s\n", line.c_str());
      std::fflush(errors);
    }
    Log().error(line);
  }
  // An empty function or a null service skips the notice alone; the lines above are already
  // written.
  auto service = notifications ? notifications() : nullptr;
  if (service) {
    service->show(unwritableFoldersNotice(folders, texts, identity.displayName()), [](std::optional<std::uint32_t>) {});
  }
  return service;
}

std::shared_ptr<DesktopNotifications> makeAppNotifications(const ProcessIdentity& identity, const Localization& texts) {
  // A null error argument drops the reason for a failed connection, and the caller then gets null.
  // The reference held here is released on return.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  std::string desktopId = UrlSchemeRegistration::kDesktopId;
  // Cuts the last eight characters without looking at them, so the constant has to end in
  // ".desktop".
  desktopId.erase(desktopId.size() - std::string_view(".desktop").size());
  return makeDesktopNotifications(bus, {.appName = identity.displayName(),
                                        .desktopEntry = desktopId,
                                        .openLabel = texts.string("notification.open"),
                                        .sandboxed = runsSandboxed(identity.environment)});
}

}  // namespace veltrix
