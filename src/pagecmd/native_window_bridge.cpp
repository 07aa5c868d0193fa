/*
 * Carries out window requests that arrive as doubles from the page. The window and the title bar
 * are fetched through callbacks on each call and not stored, since either may be absent; a null
 * window makes the actions on it do nothing and the queries return false. Positions and sizes are
 * limited and rounded to integers before they reach the window.
 */
#include "pagecmd/native_window_bridge.h"

#include <algorithm>
#include <cmath>

#include "pagecmd/page_window.h"
#include "appcore/user_settings.h"

namespace veltrix {
namespace {

// X11 keeps positions and sizes in 16 bits.
constexpr double kMaxCoordinate = 32767;

// Clamping before rounding keeps large values within int: 40000 becomes 32767, and -2.5 rounds
// away from zero to -3.
int position(double value) { return static_cast<int>(std::lround(std::clamp(value, -kMaxCoordinate, kMaxCoordinate))); }
// The lower bound of 1 keeps a size positive, so 0.2 becomes 1.
int extent(double value) { return static_cast<int>(std::lround(std::clamp(value, 1.0, kMaxCoordinate))); }

}  // namespace

NativeWindowBridge::NativeWindowBridge(std::function<PageWindow*()> window, std::function<TitleBar*()> titleBar,
                                       PageSettings settings)
    : window_(std::move(window)), titleBar_(std::move(titleBar)), settings_(std::move(settings)) {}

bool NativeWindowBridge::isMaximized() const {
  PageWindow* window = window_();
  return window != nullptr && window->isMaximized();
}

void NativeWindowBridge::maximize() {
  if (PageWindow* window = window_(); window != nullptr && !window->isMaximized()) {
    window->maximize();
  }
}

void NativeWindowBridge::restore() {
  if (PageWindow* window = window_(); window != nullptr && window->isMaximized()) {
    window->unmaximize();
  }
}

void NativeWindowBridge::minimize() {
  if (PageWindow* window = window_()) {
    window->minimize();
  }
}

void NativeWindowBridge::moveTo(double x, double y) {
  if (PageWindow* window = window_()) {
    window->moveTo(position(x), position(y));
  }
}

void NativeWindowBridge::resizeTo(double width, double height) {
  if (PageWindow* window = window_()) {
    window->resizeTo(extent(width), extent(height));
  }
}

void NativeWindowBridge::resizeKeepingUnset(double width, double height) {
  PageWindow* window = window_();
  if (window == nullptr) {
    return;
  }
  const auto current = window->size();
  // The current size is needed only when an axis is to be kept; with two positive values the
  // resize goes ahead without it.
  if ((width <= 0 || height <= 0) && !current) {
    return;
  }
  // In a window of 800 by 500, width 0 and height 600 give 800 by 600.
  window->resizeTo(width > 0 ? extent(width) : current->first, height > 0 ? extent(height) : current->second);
}

void NativeWindowBridge::beginMove() {
  if (PageWindow* window = window_()) {
    window->beginMove();
  }
}

void NativeWindowBridge::setAlwaysOnTop(bool onTop) {
  if (PageWindow* window = window_()) {
    window->setKeepAbove(onTop);
  }
  // The choice is stored and saved even when there is no window to apply it to.
  settings_.values().alwaysOnTop = onTop;
  settings_.save();
}

void NativeWindowBridge::keepAbove(bool onTop) {
  if (PageWindow* window = window_()) {
    window->setKeepAbove(onTop);
  }
}

bool NativeWindowBridge::isAlwaysOnTop() const {
  PageWindow* window = window_();
  return window != nullptr && window->isKeptAbove();
}

void NativeWindowBridge::toggleFullscreen() {
  if (PageWindow* window = window_()) {
    window->setFullscreen(!window->isFullscreen());
  }
}

double NativeWindowBridge::clampTitleBarHeight(double height) {
  // NaN needs the explicit test because it would pass both the comparison and std::min. Infinity
  // also gives 0 here, not the maximum.
  if (!std::isfinite(height) || height <= 0) {
    return 0;
  }
  return std::min(height, kMaxTitleBarHeight);
}

void NativeWindowBridge::setTitleBarHeight(double height) {
  TitleBar* titleBar = titleBar_();
  if (titleBar == nullptr) {
    return;
  }
  const double clamped = clampTitleBarHeight(height);
  // Comparing the limited value means that repeated requests above the maximum do not set the same
  // height again.
  if (clamped != titleBar->height()) {
    titleBar->setHeight(clamped);
  }
}

}  // namespace veltrix
