/*
 * Finds the neighbouring zoom step by walking one ascending table from the fitting end, after
 * clamping the level so that NaN counts as 100 %.
 */
#include "pagetools/zoom_steps.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace veltrix {
namespace {

constexpr double kSteps[] = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// Levels this close count as equal: a saved 0.67 and 2/3 are one step.
constexpr double kSame = 0.005;

}  // namespace

double ZoomSteps::larger(double level) {
  level = clamp(level);
  for (double step : kSteps) {
    if (step > level + kSame) return step;
  }
  return kMax;
}

double ZoomSteps::smaller(double level) {
  level = clamp(level);
  for (auto it = std::rbegin(kSteps); it != std::rend(kSteps); ++it) {
    // With a level of 2/3 the bound is 0.6617, so 0.67 is skipped and 0.5 returned.
    if (*it < level - kSame) return *it;
  }
  return kMin;
}

double ZoomSteps::clamp(double level) {
  if (!std::isfinite(level)) return 1.0;
  return std::clamp(level, kMin, kMax);
}

}  // namespace veltrix
