#pragma once

namespace veltrix {

// The zoom levels a page steps through, as a browser's: 30 % to 300 %.
// Pure functions; callable from any thread.
class ZoomSteps {
 public:
  static constexpr double kMin = 0.3;
  static constexpr double kMax = 3.0;

  // The next level above (below) `level`; the same at the end of the range.
  static double larger(double level);
  static double smaller(double level);
  // `level` within the range; 1 for a value that is not a finite number.
  static double clamp(double level);
};

}  // namespace veltrix
