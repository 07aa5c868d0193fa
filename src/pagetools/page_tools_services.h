#pragma once

#include <functional>
#include <memory>

#include "foundation/localization.h"

namespace veltrix {

class WebDownloads;

// What the page tools of every window share, made once by the shell.
struct PageToolsServices {
  // The downloads of the profile's web context; none: the engine's default.
  std::shared_ptr<WebDownloads> downloads;
  // The profile's zoom level (1 is 100 %) as last chosen, and where a new
  // choice is kept; empty: 100 % and not kept.
  std::function<double()> savedZoom;
  std::function<void(double)> saveZoom;
  Localization texts;
};

}  // namespace veltrix
