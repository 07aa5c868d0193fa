#pragma once

#include <optional>
#include <utility>

namespace veltrix {

// The native window a page controls, in the window system's own coordinates
// (origin at the top left of the screen, y growing downwards). Main thread.
class PageWindow {
 public:
  virtual ~PageWindow() = default;

  virtual bool isMaximized() const = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  // Puts the window's top-left corner at x, y.
  virtual void moveTo(int x, int y) = 0;
  // Gives the window a new size; its top-left corner stays put.
  virtual void resizeTo(int width, int height) = 0;
  // The window's current size; none where it is not known.
  virtual std::optional<std::pair<int, int>> size() const { return std::nullopt; }
  // Lets the user drag the window with the mouse button that is down on its
  // content right now; nothing when no button is down there.
  virtual void beginMove() = 0;
  virtual void setKeepAbove(bool above) = 0;
  virtual bool isKeptAbove() const = 0;
  virtual bool isFullscreen() const = 0;
  virtual void setFullscreen(bool fullscreen) = 0;
};

// The title area the page draws, with the window buttons laid over it.
class TitleBar {
 public:
  virtual ~TitleBar() = default;
  virtual double height() const = 0;
  // Stores the height and places the window buttons in a title area that
  // tall (0 means the standard height).
  virtual void setHeight(double height) = 0;
};

}  // namespace veltrix
