#pragma once

#include <functional>
#include <memory>

namespace veltrix {

// One system-wide key combination, grabbed on the X server's root window for
// as long as the object lives: the H key with Super and Control, whatever the
// state of Num Lock and Caps Lock. Main thread; `handler` runs from the main
// loop when the combination is pressed.
class GlobalHotkey {
 public:
  virtual ~GlobalHotkey() = default;

  // None when the display is not X11 or the X server refuses the grab
  // (another client holds the combination); nothing is left grabbed then.
  static std::unique_ptr<GlobalHotkey> superControlH(std::function<void()> handler);
};

}  // namespace veltrix
