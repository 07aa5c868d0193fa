#pragma once

#include <gio/gio.h>

#include <string>

#include "foundation/desktop_apps.h"

namespace veltrix {

// DesktopApps over GIO: content types from shared-mime-info, applications
// from the .desktop files and mimeapps.list of the XDG data and config
// folders (read on first use), launching through GDesktopAppInfo, and the
// file manager's org.freedesktop.FileManager1 interface on the session bus.
//
// Launched applications are children of this process and are reaped by a
// child watch on the default main context, which must be running (it is the
// main thread's loop) for their end to be reported.
class GioDesktopApps final : public DesktopApps {
 public:
  // How long showItem() waits for the file manager to answer.
  static constexpr int kFileManagerTimeoutMs = 10'000;

  std::optional<std::string> contentTypeForName(const std::string& fileName) override;
  std::optional<std::string> contentTypeOfFile(const std::string& path) override;
  bool isDataType(const std::string& contentType) override;
  std::string iconOfType(const std::string& contentType) override;
  std::optional<AppEntry> defaultApp(const std::string& contentType) override;
  std::vector<AppEntry> appsForType(const std::string& contentType) override;
  std::shared_ptr<RunningApp> launch(const std::string& appId, const std::string& uri) override;
  bool openWithDefault(const std::string& uri) override;
  bool showItem(const std::string& fileUri) override;
};

// Opens `uri` with the default application of its scheme (for a file, of its
// content type), as g_app_info_launch_default_for_uri() does, except that a
// program started for it gets back the open-file limit this process started
// with. Without such an application it falls back to GLib's own call (which
// may reach a sandbox's portal). False with the reason in `error` when
// nothing took the URI. Main thread.
bool launchDefaultForUri(const std::string& uri, GAppLaunchContext* context, std::string* error);

}  // namespace veltrix
