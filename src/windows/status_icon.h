#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/tray_menu.h"

namespace veltrix {

// The status item in the panel with its menu. Main thread.
class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  // Shows `items` as the menu; `toggle` (an index into `items`) is what a
  // secondary click on the item activates, where the panel offers one.
  virtual void setMenu(const std::vector<TrayMenuItem>& items, std::optional<std::size_t> toggle) = 0;
};

struct StatusIconOptions {
  std::string id;       // stable identifier of the item
  std::string tooltip;  // the item's title
  // An image file for the item; without one a themed icon is used.
  std::optional<std::filesystem::path> icon;
  // The panel is about to open the menu: refresh it with setMenu().
  std::function<void()> aboutToShow;
  std::function<void(TrayAction)> activated;
};

// A StatusNotifierItem through libayatana-appindicator (which falls back to
// an XEmbed tray icon where no indicator host runs). It is made once a panel
// or a tray that can show it is there (see status_host.h), at once where one
// already runs; until then the menu is only kept. Its menu's entries are
// updated in place, so that the exported menu keeps its identity.
std::unique_ptr<StatusIcon> makeAppIndicatorIcon(StatusIconOptions options);

}  // namespace veltrix
