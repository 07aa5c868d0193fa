#pragma once

#include <optional>
#include <vector>

namespace veltrix {

// A rectangle in the window system's coordinates (origin at the top left).
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool intersects(const ScreenRect& other) const;
  bool operator==(const ScreenRect&) const = default;
};

// Where the main window goes at start-up, from its saved frame, the work
// areas of the monitors (without panels) and the primary monitor's work area:
// - a saved frame with a size that meets some work area: exactly that frame;
// - a saved frame on no present monitor: its size clipped to the primary
//   work area, centred there;
// - no saved size: three quarters of the primary work area, centred.
// None when nothing can be placed (no primary monitor for the last two).
std::optional<ScreenRect> restoredFrame(const ScreenRect& saved, const std::vector<ScreenRect>& workAreas,
                                        const std::optional<ScreenRect>& primary);

}  // namespace veltrix
