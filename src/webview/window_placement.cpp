/*
 * Works out the main window's start-up rectangle by plain arithmetic on the rectangles passed in,
 * without asking the window system for anything.
 */
#include "webview/window_placement.h"

#include <algorithm>
#include <cmath>

namespace veltrix {
namespace {

// Rounds only the position: a width of 750 in an area 1001 wide at x 0 gives 125.5, so x becomes
// 126.
ScreenRect centred(double width, double height, const ScreenRect& area) {
  return {std::round(area.x + (area.width - width) / 2), std::round(area.y + (area.height - height) / 2), width,
          height};
}

}  // namespace

bool ScreenRect::intersects(const ScreenRect& other) const {
  // Strict comparisons: rectangles that merely share an edge do not meet.
  return width > 0 && height > 0 && other.width > 0 && other.height > 0 && x < other.x + other.width &&
         other.x < x + width && y < other.y + other.height && other.y < y + height;
}

std::optional<ScreenRect> restoredFrame(const ScreenRect& saved, const std::vector<ScreenRect>& workAreas,
                                        const std::optional<ScreenRect>& primary) {
  if (saved.width > 0 && saved.height > 0) {
    for (const auto& area : workAreas) {
      if (area.intersects(saved)) {
        // Any overlap is enough, so a frame hanging partly off the screen is kept unclipped.
        return saved;
      }
    }
    if (!primary) {
      return std::nullopt;
    }
    return centred(std::min(saved.width, primary->width), std::min(saved.height, primary->height), *primary);
  }
  if (!primary) {
    return std::nullopt;
  }
  return centred(std::round(primary->width * 0.75), std::round(primary->height * 0.75), *primary);
}

}  // namespace veltrix
