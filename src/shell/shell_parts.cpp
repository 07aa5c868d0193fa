#include "shell/shell_parts.h"

#include "shell/crash_hooks.h"
#include "shell/stand_ins.h"
#include "pagecmd/main_page_bridge_gtk.h"
#include "windows/status_area.h"

namespace veltrix {

ShellParts defaultShellParts() {
  ShellParts parts;
  parts.crash = [] { return makeCrashGuardHooks(); };
  parts.mainWindow = [](AppDelegate& delegate) { return makeMainWindowWithPageCommands(delegate); };
  parts.statusArea = [](AppDelegate& delegate) { return makeStatusArea(delegate); };
  parts.serverBuilder = [] { return makeStandInServerBuilder(); };
  parts.startClipboardObserver = [] {};
  parts.setSavedLanguageProvider = [](std::function<std::optional<std::string>()>) {};
  parts.cancelSignIn = [] {};
  parts.updater = [](std::function<void(const std::string&)>,
                     std::function<void(std::function<void(std::optional<std::string>)>)>) {
    return makeStandInUpdater();
  };
  return parts;
}

}  // namespace veltrix
