#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

namespace veltrix::dragout {

// A drag that the page asks for by message has no current event to start
// from: the pointer state of the web view is recorded as it happens instead.
// Main thread.

// Records the left button's presses, motions and releases on `view` from now
// on (before the view's own handlers, which may stop the emission). Call once
// when the view is created; the record goes with the view.
void installDragPointerHook(GtkWidget* view);

// Calls `seeded` exactly once with an event to start a drag from, or null:
// at once with the last press or motion when the left button is held and
// that event came within the last 0.5 s; otherwise with the next motion
// while the button is held, or null when the button is released, 0.5 s pass
// or the view goes. The event lives only for the call. A view without the
// hook answers null after the wait.
void waitForDragSeed(GtkWidget* view, std::function<void(GdkEvent* event)> seeded);

}  // namespace veltrix::dragout
