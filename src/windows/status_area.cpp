/*
 * Ties a status item, its menu and a global hot key to the application's main window. Menu choices
 * and hot key presses end in calls on a tray host, which passes them to a weakly held delegate,
 * and the menu is then rebuilt from current state. Hot key backends are started one at a time;
 * each report, immediate or late, either settles the search or moves it to the next index.
 * Deferred work carries a weak liveness token, so it does nothing once the status area is gone.
 */
#include "windows/status_area.h"

#include <system_error>

#include "foundation/process_identity.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/shell_executor.h"
#include "appcore/app_controller.h"
#include "appcore/user_settings.h"

namespace veltrix {
namespace {

// The application delegate, held weakly.
class DelegateTrayHost : public TrayHost {
 public:
  explicit DelegateTrayHost(std::weak_ptr<AppController> delegate) : delegate_(std::move(delegate)) {}

  bool isMainWindowVisible() const override {
    auto delegate = delegate_.lock();
    // A delegate that is gone, or has no main window yet, counts as not visible.
    return delegate && delegate->mainWindow() != nullptr && delegate->mainWindow()->isMainWindowVisible();
  }
  void showMainWindow() override {
    if (auto delegate = delegate_.lock()) delegate->showMainWindow();
  }
  void bringMainWindowForward(const Activation& activation) override {
    if (auto delegate = delegate_.lock()) delegate->bringMainWindowForward(activation);
  }
  void hideMainWindow() override {
    if (auto delegate = delegate_.lock()) delegate->hideMainWindow();
  }
  void quit() override {
    if (auto delegate = delegate_.lock()) delegate->requestTermination();
  }

 private:
  std::weak_ptr<AppController> delegate_;
};

}  // namespace

WindowsStatusArea::WindowsStatusArea(Parts parts) : parts_(std::move(parts)) {
  setupTrayIcon();
  setupHotkey();
}

WindowsStatusArea::~WindowsStatusArea() = default;

void WindowsStatusArea::setupTrayIcon() {
  controller_ = std::make_shared<TrayMenuController>(TrayMenuController::Options{
      .host = parts_.host,
      .supportUrl = kSupportUrl,
      .startWithLogin = parts_.startWithLogin,
      .setStartWithLogin = parts_.setStartWithLogin,
      .openUrl = parts_.openUrl,
      .hotkeyOff = [this] { return hotkeyOff_; },
      .safeGraphics = parts_.safeGraphics,
      .texts = parts_.texts,
  });
  // Without an icon maker the controller still exists, and refreshMenu() does nothing.
  if (!parts_.makeIcon) return;
  // The token is the last member and so is destroyed first: callbacks fired while the icon or hot
  // key is torn down already find it expired.
  std::weak_ptr<int> alive = alive_;
  icon_ = parts_.makeIcon(StatusIconOptions{
      .id = kIndicatorId,
      .tooltip = parts_.tooltip,
      .icon = parts_.icon,
      .aboutToShow =
          [this, alive] {
            if (!alive.expired()) refreshMenu();
          },
      .activated =
          [this, alive](TrayAction action) {
            if (alive.expired()) return;
            controller_->perform(action);
            refreshMenu();
          },
  });
  refreshMenu();
}

void WindowsStatusArea::setupHotkey() {
  // Without backends no hot key is wanted; that is not "off".
  if (!parts_.hotkeyBackends.empty()) tryHotkeys(0);
}

// With two backends, if number 0 reports "busy" during its start, that is noted and the loop
// starts number 1. If number 1 returns an object but no report yet, the loop stops there and
// hotkeySettled(1, ...) finishes the job later.
void WindowsStatusArea::tryHotkeys(std::size_t index) {
  std::weak_ptr<int> alive = alive_;
  for (; index < parts_.hotkeyBackends.size(); ++index) {
    hotkeyIndex_ = index;
    settledWhileStarting_.reset();
    auto pressed = [this, alive](const Activation& press) {
      postToMain([this, alive, press] {
        if (alive.expired()) return;
        toggleMainWindow(*parts_.host, press);
        refreshMenu();
      });
    };
    auto status = [this, alive, index](const std::optional<std::string>& whyOff) {
      // A late report from a backend already given up must not disturb its successor.
      if (alive.expired() || index != hotkeyIndex_) return;
      if (startingHotkey_) {
        // The outer optional now says that a report came; an empty inner one means the hot key
        // works.
        settledWhileStarting_ = whyOff;
        return;
      }
      // The backend may be inside its own callback: it is let go from the
      // main loop, not from here.
      postToMain([this, alive, index, whyOff] {
        if (!alive.expired()) hotkeySettled(index, whyOff);
      });
    };
    startingHotkey_ = true;
    hotkey_ = parts_.hotkeyBackends[index](pressed, status);
    startingHotkey_ = false;
    // This return leaves hotkeyWorks_ false until the report arrives.
    if (!settledWhileStarting_ && hotkey_) return;  // settles later
    std::optional<std::string> whyOff = settledWhileStarting_.value_or(std::nullopt);
    // A null object counts as a failure even if the backend reported success.
    if (!whyOff && !hotkey_) whyOff = "its backend gave no hot key";
    if (!whyOff) {
      hotkeyWorks_ = true;
      return;
    }
    noteHotkeyFailure(index, *whyOff);
  }
  hotkeysExhausted();
}

void WindowsStatusArea::hotkeySettled(std::size_t index, const std::optional<std::string>& whyOff) {
  // Checked again because the index may have moved on between posting and running.
  if (index != hotkeyIndex_ || hotkeyOff_) return;
  if (!whyOff) {
    hotkeyWorks_ = true;
    return;
  }
  noteHotkeyFailure(index, *whyOff);
  tryHotkeys(index + 1);
}

void WindowsStatusArea::noteHotkeyFailure(std::size_t index, const std::string& whyOff) {
  // A hot key that worked until now can fail too, so the flag is cleared here.
  hotkeyWorks_ = false;
  hotkey_.reset();
  whyHotkeyOff_.push_back(whyOff);
  // The last backend's failure is left to hotkeysExhausted(), which logs all the reasons together.
  if (index + 1 < parts_.hotkeyBackends.size()) Log().info("Global hot key: " + whyOff + "; trying the next way");
}

void WindowsStatusArea::hotkeysExhausted() {
  // One past the last index matches no backend, so any further report is ignored.
  hotkeyIndex_ = parts_.hotkeyBackends.size();
  hotkeyOff_ = true;
  Log().warning("Failed to register Cmd+Ctrl+H global hotkey");
  std::string why;
  // Reasons "a" and "b" become "a; b".
  for (const auto& reason : whyHotkeyOff_) why += (why.empty() ? "" : "; ") + reason;
  Log().warning("Global hot key: off (" + (why.empty() ? std::string("no way to register it here") : why) + ")");
  refreshMenu();
}

void WindowsStatusArea::refreshMenu() {
  if (!icon_) return;
  auto items = controller_->makeMenu(TrayMenuController::Surface::tray);
  // The index is valid only for this very list, so both are handed over together.
  const auto toggle = TrayMenuController::toggleItem(items);
  icon_->setMenu(items, toggle);
}

std::optional<std::filesystem::path> loadTrayIcon(const std::filesystem::path& resourceFolder) {
  if (resourceFolder.empty()) return std::nullopt;
  for (const char* name : {"TrayIcon.png", "AppIcon.png"}) {
    // With an error code, an unreadable path counts as absent instead of throwing.
    std::error_code ec;
    const auto path = resourceFolder / name;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

std::unique_ptr<StatusArea> makeStatusArea(AppController& delegate, UserSettings& settings,
                                           const ShellExecutor& shell, const ProcessIdentity& identity,
                                           std::vector<HotkeyBackend> hotkeyBackends, Localization texts,
                                           bool safeGraphics) {
  // The delegate is held weakly, but `settings` is captured by reference and must outlive the
  // menu's callbacks.
  return std::make_unique<WindowsStatusArea>(WindowsStatusArea::Parts{
      .host = std::make_shared<DelegateTrayHost>(delegate.weakController()),
      .startWithLogin = [&settings] { return settings.startWithLogin(); },
      .setStartWithLogin = [&settings](bool enabled) { settings.setStartWithLogin(enabled); },
      .openUrl = [&shell](const std::string& url) { shell.open(url, std::nullopt); },
      .makeIcon = [](StatusIconOptions options) { return makeAppIndicatorIcon(std::move(options)); },
      .hotkeyBackends = std::move(hotkeyBackends),
      .tooltip = identity.displayName(),
      .icon = loadTrayIcon(identity.resourceFolder()),
      .texts = std::move(texts),
      .safeGraphics = safeGraphics,
  });
}

}  // namespace veltrix
