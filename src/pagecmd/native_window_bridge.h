#pragma once

#include <functional>

#include "pagecmd/app_bridge.h"

namespace veltrix {

class PageWindow;
class TitleBar;

// The window commands of the main page: zoom, minimise, move, size, drag,
// keep above, full screen and the title area's height, on the main window.
// Coordinates and sizes are the window system's own and pass unconverted
// (rounded to whole pixels).
//
// Main thread. The window and the title bar are looked up for each command;
// while there is none, a command does nothing and a query answers false.
class NativeWindowBridge {
 public:
  static constexpr double kMaxTitleBarHeight = 200;

  NativeWindowBridge(std::function<PageWindow*()> window, std::function<TitleBar*()> titleBar,
                     PageSettings settings);

  bool isMaximized() const;
  // Maximises a window that is not maximised.
  void maximize();
  // Un-maximises a maximised window.
  void restore();
  void minimize();
  void moveTo(double x, double y);
  void resizeTo(double width, double height);
  // Per axis the given value when above 0, else the window's current size.
  void resizeKeepingUnset(double width, double height);
  void beginMove();
  // Keeps the window above others (or not), then stores the choice as the
  // setting "alwaysOnTop" and saves the settings, also without a window.
  void setAlwaysOnTop(bool onTop);
  // Keeps the window above others (or not) without touching the settings.
  void keepAbove(bool onTop);
  bool isAlwaysOnTop() const;
  void toggleFullscreen();
  // Clamped to 0 … 200 (not finite: 0); an unchanged height does nothing.
  void setTitleBarHeight(double height);

  static double clampTitleBarHeight(double height);

 private:
  std::function<PageWindow*()> window_;
  std::function<TitleBar*()> titleBar_;
  PageSettings settings_;
};

}  // namespace veltrix
