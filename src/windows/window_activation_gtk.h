#pragma once

#include "appcore/activation.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// Shows `window` (de-iconified) and asks the window manager to make it the
// active one with `activation`: the token becomes the window's startup id
// (an X11 startup id's "_TIME" gives the user time; under XWayland mutter
// takes a Wayland token the same way), and the token's time, else the
// activation's, goes with the request. Without either, a plain present, which a window manager
// with focus-stealing prevention may answer only by marking the window.
// Main thread only.
void presentWindow(GtkWindow* window, const Activation& activation);

// The X server's time now (a round trip to it), for a request that carries
// neither token nor time but stands for a user's action that just happened:
// a launch from a terminal, a click that a notification service older than
// its activation tokens reports. 0 when the display is not X11.
std::uint32_t xServerTimeNow();

}  // namespace veltrix
