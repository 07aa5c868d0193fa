#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "appcore/app_controller.h"
#include "windows/global_hotkey.h"
#include "windows/status_icon.h"
#include "windows/tray_menu.h"

namespace veltrix {

class AppController;
class UserSettings;
struct ProcessIdentity;
class ShellExecutor;

// The status item with its menu and the global hot key, set up in this order
// at start-up and kept until the end of the process. The menu is refreshed
// whenever the panel is about to show it and after every action of the menu
// or the hot key, so its "hide" entry and check mark match the current state.
// A hot key that cannot be grabbed is logged and left out. Main thread.
class WindowsStatusArea : public StatusArea {
 public:
  static constexpr const char* kSupportUrl = "https://quorvale.com/support";
  static constexpr const char* kIndicatorId = "new-veltrix";

  struct Parts {
    std::shared_ptr<TrayHost> host;
    std::function<bool()> startWithLogin;
    std::function<void(bool)> setStartWithLogin;
    std::function<void(const std::string&)> openUrl;
    std::function<std::unique_ptr<StatusIcon>(StatusIconOptions)> makeIcon;
    std::function<std::unique_ptr<GlobalHotkey>(std::function<void()>)> makeHotkey;
    std::string tooltip;
    std::optional<std::filesystem::path> icon;
  };

  explicit WindowsStatusArea(Parts parts);
  ~WindowsStatusArea() override;

  TrayMenuController& menuController() { return *controller_; }
  bool hasHotkey() const { return hotkey_ != nullptr; }
  // Builds the menu again and hands it to the status item.
  void refreshMenu();

 private:
  void setupTrayIcon();
  void setupHotkey();

  Parts parts_;
  std::shared_ptr<TrayMenuController> controller_;
  std::unique_ptr<StatusIcon> icon_;
  std::unique_ptr<GlobalHotkey> hotkey_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// "TrayIcon.png", else "AppIcon.png", in the resource folder; none when
// neither exists.
std::optional<std::filesystem::path> loadTrayIcon(const std::filesystem::path& resourceFolder);

// The status area of the application, for the delegate's start-up seam; the
// start-at-login switch is `settings`'; `shell` (which must outlive it) opens
// the menu's links; the tooltip and icon are `identity`'s.
std::unique_ptr<StatusArea> makeStatusArea(AppController& delegate, UserSettings& settings,
                                           const ShellExecutor& shell, const ProcessIdentity& identity);

}  // namespace veltrix
