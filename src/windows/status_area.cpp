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
    return delegate && delegate->mainWindow() != nullptr && delegate->mainWindow()->isMainWindowVisible();
  }
  void showMainWindow() override {
    if (auto delegate = delegate_.lock()) delegate->showMainWindow();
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
  });
  if (!parts_.makeIcon) return;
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
  if (!parts_.makeHotkey) return;
  std::weak_ptr<int> alive = alive_;
  hotkey_ = parts_.makeHotkey([this, alive] {
    postToMain([this, alive] {
      if (alive.expired()) return;
      toggleMainWindow(*parts_.host);
      refreshMenu();
    });
  });
  if (!hotkey_) Log().warning("Failed to register Cmd+Ctrl+H global hotkey");
}

void WindowsStatusArea::refreshMenu() {
  if (!icon_) return;
  auto items = controller_->makeMenu(TrayMenuController::Surface::tray);
  const auto toggle = TrayMenuController::toggleItem(items);
  icon_->setMenu(items, toggle);
}

std::optional<std::filesystem::path> loadTrayIcon(const std::filesystem::path& resourceFolder) {
  if (resourceFolder.empty()) return std::nullopt;
  for (const char* name : {"TrayIcon.png", "AppIcon.png"}) {
    std::error_code ec;
    const auto path = resourceFolder / name;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

std::unique_ptr<StatusArea> makeStatusArea(AppController& delegate, UserSettings& settings,
                                           const ShellExecutor& shell, const ProcessIdentity& identity) {
  return std::make_unique<WindowsStatusArea>(WindowsStatusArea::Parts{
      .host = std::make_shared<DelegateTrayHost>(delegate.weakController()),
      .startWithLogin = [&settings] { return settings.startWithLogin(); },
      .setStartWithLogin = [&settings](bool enabled) { settings.setStartWithLogin(enabled); },
      .openUrl = [&shell](const std::string& url) { shell.open(url, std::nullopt); },
      .makeIcon = [](StatusIconOptions options) { return makeAppIndicatorIcon(std::move(options)); },
      .makeHotkey = [](std::function<void()> handler) { return GlobalHotkey::superControlH(std::move(handler)); },
      .tooltip = identity.displayName(),
      .icon = loadTrayIcon(identity.resourceFolder()),
  });
}

}  // namespace veltrix
