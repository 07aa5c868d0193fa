#pragma once

#include <functional>

#include "appearance/color_scheme.h"

namespace veltrix {

// The color scheme the desktop asks applications to take, and its changes.
//
// Main thread only. A desktop that says nothing (no service, no setting)
// reports ColorScheme::noPreference.
class DesktopColorScheme {
 public:
  virtual ~DesktopColorScheme() = default;

  // The desktop's preference as known now.
  virtual ColorScheme current() const = 0;

  // `changed` is called on the main thread, never from within this call,
  // each time current() takes another value. One listener: a second call
  // replaces the first. Nothing is called after destruction.
  virtual void onChanged(std::function<void(ColorScheme)> changed) = 0;
};

}  // namespace veltrix
