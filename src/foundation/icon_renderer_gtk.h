#pragma once

#include <memory>

#include "foundation/icon_renderer.h"

namespace veltrix {

// Renders icons with the GTK icon theme of the default screen. GTK runs on the
// main thread only: a call from the main thread renders inline, a call from
// any other thread waits until the main loop has rendered for it. Needs
// gtk_init() and markMainThread() first.
std::shared_ptr<IconRenderer> makeGtkIconRenderer();

}  // namespace veltrix
