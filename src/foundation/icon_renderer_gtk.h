#pragma once

#include <memory>

#include "foundation/icon_renderer.h"

namespace veltrix {

class FileTypeLookup;

// Renders icons with the GTK icon theme of the default screen. GTK runs on the
// main thread only: a call from the main thread renders inline, a call from
// any other thread waits until the main loop has rendered for it. Needs
// gtk_init() and markMainThread() first.
std::shared_ptr<IconRenderer> makeGtkIconRenderer();

// The desktop's file types (GIO's registry) with icons rendered by the GTK
// theme, one for the process: the file-type answers of the application. Any
// thread, with the main loop running to render.
const FileTypeLookup& gtkFileTypeLookup();

}  // namespace veltrix
