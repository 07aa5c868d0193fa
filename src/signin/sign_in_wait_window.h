#pragma once

#include <functional>
#include <memory>

namespace veltrix {

// The small window that stands over the application's window while a
// sign-in goes on in the user's browser. It offers "Cancel" and "Sign in
// here instead"; closing it counts as "Cancel".
//
// Main thread only.
class SignInWaitWindow {
 public:
  struct Choices {
    std::function<void()> cancel;
    std::function<void()> signInHere;
  };
  // The window while it is up; dropping the handle closes it, and no choice
  // is reported after that.
  class Shown {
   public:
    virtual ~Shown() = default;
  };

  virtual ~SignInWaitWindow() = default;
  // Shows the window. The user's choice is reported once, on a later turn of
  // the main loop, and the window closes with it. None when no window can be
  // shown (no display).
  virtual std::unique_ptr<Shown> show(Choices choices) = 0;
};

}  // namespace veltrix
