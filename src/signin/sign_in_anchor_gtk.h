#pragma once

#include <functional>

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// The window a sign-in window stands over: `parent`'s when it gives one, else
// the active toplevel, else the first visible one; none when there is none.
// Main thread only.
GtkWindow* signInAnchorWindow(const std::function<GtkWindow*()>& parent);

}  // namespace veltrix
