#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/desktop_apps.h"
#include "foundation/file_type_info.h"

namespace veltrix {

// Opens paths and URLs in other applications and shows files in the file
// manager. Never throws; failures answer no running application.
//
// Every method may be called from any thread. Launching spawns the
// application and returns without waiting for it to show a window.
class ShellExecutor {
 public:
  enum class Verb { open, edit };
  static std::string_view rawValue(Verb verb);

  // `apps` must outlive the executor.
  explicit ShellExecutor(DesktopApps& apps);

  // Opens `target`, a path (relative to the current folder) or a URL: an
  // existing file with the default application of `info` when it names one,
  // else with the desktop's default for the file (its process is answered);
  // a URL with the default application of `info`, else with the desktop's
  // handler for it (answered at once with none). Any other text, and text
  // that is empty after trimming spaces and tabs, answers none. `verb` selects
  // nothing.
  std::shared_ptr<RunningApp> open(std::string_view target, const std::optional<FileTypeInfo>& info,
                                   Verb verb = Verb::open) const;

  // Opens `target` (an existing file, else a URL with a scheme, else a path)
  // with the application whose desktop-file ID is `appId`. The ID is accepted
  // only when the registry lists it for the target's type (by name, by
  // content for an existing file, by scheme for a URL); anything else is
  // refused with a warning and answers none. Nothing a caller supplies is
  // ever executed as a program path.
  std::shared_ptr<RunningApp> openWithApp(std::string_view target, std::string_view appId) const;

  // Opens a local file with the desktop's default application. No existence
  // test, no trimming, no result; an empty path does nothing.
  void openFile(std::string_view path) const;

  // Shows the file selected in the file manager, else opens its folder.
  void showInFolder(std::string_view path) const;

 private:
  std::shared_ptr<RunningApp> launchIfListed(const std::string& appId, const std::string& uri,
                                             const std::vector<std::string>& types) const;
  std::shared_ptr<RunningApp> openWithDefaultApp(const std::string& path) const;
  std::vector<std::string> typesOfFile(const std::string& path) const;
  std::vector<std::string> typesOfUrl(const std::string& url) const;

  DesktopApps& apps_;
};

}  // namespace veltrix
