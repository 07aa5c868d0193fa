#pragma once

#include <memory>

#include "shell/shell_parts.h"

namespace veltrix {

class AppDelegate;

// Stand-ins for the parts whose subsystems this build does not have yet.
// Each keeps its seam's contract and does as little as that allows.

// A plain window with the product's display name and no web view; closing
// it hides it, as the real main window does.
std::unique_ptr<MainWindowHost> makeStandInMainWindow(AppDelegate& delegate);
// A server that binds nothing: it logs its start and stop and reports itself
// running in between.
std::unique_ptr<ServerBuilder> makeStandInServerBuilder();
// Remembers when its check is due and checks nothing.
std::unique_ptr<Updater> makeStandInUpdater();

}  // namespace veltrix
