#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webview/window_placement.h"
#include "windows/main_clock.h"

namespace veltrix {

class Localization;

// The geometry a page asked for in its window-open features, as WebKit keeps
// it: 0 stands for a value the page did not give.
struct WindowFeatures {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct PopupPlacement {
  int width = 0;
  int height = 0;
  // The window's top-left corner; none: centre the window.
  std::optional<std::pair<int, int>> position;

  bool operator==(const PopupPlacement&) const = default;
};

// Popup windows of the main page: sign-in pages and windows that the page
// opens empty and navigates afterwards.
namespace PopupRules {

constexpr int kDefaultWidth = 500;
constexpr int kDefaultHeight = 700;

// The features' size per axis where given, else 500 by 700. A position the
// features give (x and y count from the primary monitor's top-left corner)
// is used when there is a primary monitor; otherwise the window is centred.
// A position given as 0, 0 cannot be told from none, and centres too.
PopupPlacement placement(const WindowFeatures& features, const std::optional<ScreenRect>& primary);

// The text "popup.signIn" of `texts` for a page on the public-cloud sign-in
// host, else the product name (also for no URL or no host).
std::string title(std::string_view url, const Localization& texts);

// A hidden popup shows itself for its first navigation to anything but
// exactly "about:blank".
bool revealsHiddenPopup(std::string_view url);

// A page the popup's main frame may show: http, https and "about:blank" in
// any letter case.
bool allowedInMainFrame(std::string_view url);

}  // namespace PopupRules

// The timers of one popup. A hidden popup that has not shown itself within
// 10 seconds is closed ("Auto-closing stale hidden popup"); a popup whose
// close button was clicked is closed one second later, whatever its page did
// with the request. Main thread; timers hold the object weakly and do nothing
// once it is gone.
class PopupLifecycle : public std::enable_shared_from_this<PopupLifecycle> {
 public:
  static constexpr MainClock::Duration kStaleHiddenAfter{10'000};
  static constexpr MainClock::Duration kCloseGrace{1'000};

  // `close` removes the popup from its host and closes its window.
  static std::shared_ptr<PopupLifecycle> create(bool startHidden, std::shared_ptr<MainClock> clock,
                                                std::function<void()> close);

  bool startedHidden() const { return startedHidden_; }
  bool hasShown() const { return hasShown_; }

  // A navigation of the popup's page: true when the hidden popup must now be
  // revealed (it counts as shown from here on).
  bool revealFor(std::string_view url);
  // The user asked to close the window; the page has been asked already.
  void userClosed();

 private:
  PopupLifecycle(bool startHidden, std::shared_ptr<MainClock> clock, std::function<void()> close);

  bool startedHidden_;
  bool hasShown_;
  bool closeArmed_ = false;
  std::shared_ptr<MainClock> clock_;
  std::function<void()> close_;
};

}  // namespace veltrix
