#pragma once

#include <memory>

#include "shell/shell_parts.h"

namespace veltrix {

// Stand-ins for the parts whose subsystems this build does not have yet.
// Each keeps its seam's contract and does as little as that allows.

// Remembers when its check is due and checks nothing.
std::unique_ptr<Updater> makeStandInUpdater();

}  // namespace veltrix
