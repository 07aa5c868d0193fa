#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app_controller.h"
#include "foundation/localization.h"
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
// The hot key's backends are tried in order until one works; one that fails
// later hands over to the next. When none works, why is logged once and the
// menu shows a disabled entry saying the hot key is off. Main thread.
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
    std::vector<HotkeyBackend> hotkeyBackends;
    std::string tooltip;
    std::optional<std::filesystem::path> icon;
    // The menu's titles.
    Localization texts;
    // This start uses safe graphics (the menu says so).
    bool safeGraphics = false;
  };

  explicit WindowsStatusArea(Parts parts);
  ~WindowsStatusArea() override;

  TrayMenuController& menuController() { return *controller_; }
  // A backend reported the hot key working, and it has not failed since.
  bool hasHotkey() const { return hotkeyWorks_; }
  // Every backend failed.
  bool hotkeyOff() const { return hotkeyOff_; }
  // Builds the menu again and hands it to the status item.
  void refreshMenu();

 private:
  void setupTrayIcon();
  void setupHotkey();
  // Tries the backends from `index` on; the first that settles at once as
  // working, or has yet to settle, ends the try.
  void tryHotkeys(std::size_t index);
  void hotkeySettled(std::size_t index, const std::optional<std::string>& whyOff);
  void noteHotkeyFailure(std::size_t index, const std::string& whyOff);
  void hotkeysExhausted();

  Parts parts_;
  std::shared_ptr<TrayMenuController> controller_;
  std::unique_ptr<StatusIcon> icon_;
  std::unique_ptr<GlobalHotkey> hotkey_;
  std::size_t hotkeyIndex_ = 0;
  // Set while a backend's start runs: what it reports meanwhile is taken
  // after it returns.
  bool startingHotkey_ = false;
  std::optional<std::optional<std::string>> settledWhileStarting_;
  std::vector<std::string> whyHotkeyOff_;
  bool hotkeyWorks_ = false;
  bool hotkeyOff_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// "TrayIcon.png", else "AppIcon.png", in the resource folder; none when
// neither exists.
std::optional<std::filesystem::path> loadTrayIcon(const std::filesystem::path& resourceFolder);

// The status area of the application, for the delegate's start-up seam; the
// start-at-login switch is `settings`'; `shell` (which must outlive it) opens
// the menu's links; the tooltip and icon are `identity`'s; the hot key comes
// from `hotkeyBackends`, in order; the menu speaks `texts`' language and
// tells when this start uses `safeGraphics`.
std::unique_ptr<StatusArea> makeStatusArea(AppController& delegate, UserSettings& settings,
                                           const ShellExecutor& shell, const ProcessIdentity& identity,
                                           std::vector<HotkeyBackend> hotkeyBackends, Localization texts,
                                           bool safeGraphics = false);

}  // namespace veltrix
