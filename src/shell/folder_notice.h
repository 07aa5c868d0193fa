#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/folder_check.h"
#include "foundation/localization.h"
#include "foundation/process_identity.h"
#include "webview/desktop_notifications.h"

namespace veltrix {

// A folder the application keeps its files in that cannot be written.
struct UnwritableFolder {
  enum class Role {
    data,       // settings, the log, the certificate, opened copies' records
    largeTemp,  // clipboard copies, opened documents, drag-out staging, updates
  };
  Role role = Role::data;
  std::filesystem::path folder;
  FolderProblem problem;
};

// The data folder and the large-file temporary folder of `identity` that
// cannot be written (checkFolderWritable()), data folder first.
std::vector<UnwritableFolder> findUnwritableFolders(const ProcessIdentity& identity);

// The line for standard error and the log, in English: the program, the
// folder, the reason and what is not kept.
std::string unwritableFolderLine(const UnwritableFolder& folder);

// The desktop notice for `folders` (not empty) in the language of `texts`:
// one title naming the application (`displayName`), one sentence per
// folder.
DesktopNotice unwritableFoldersNotice(const std::vector<UnwritableFolder>& folders, const Localization& texts,
                                      const std::string& displayName);

// The check at start: every folder that cannot be written is said once on
// `errors` and in the log, and all of them in one notice through the
// notification service that `notifications` makes (called only when there
// is something to say; it may give none). The application goes on with
// what it can keep. Main thread; the notice's object is returned so that
// its caller keeps it while the service answers.
std::shared_ptr<DesktopNotifications> reportUnwritableFolders(
    const ProcessIdentity& identity, const Localization& texts, std::FILE* errors,
    const std::function<std::shared_ptr<DesktopNotifications>()>& notifications);

// The desktop's notification service for this application's notices, on the
// session bus (the portal's when sandboxed).
std::shared_ptr<DesktopNotifications> makeAppNotifications(const ProcessIdentity& identity, const Localization& texts);

}  // namespace veltrix
