#pragma once

#include <functional>
#include <memory>

#include "foundation/localization.h"
#include "signin/sign_in_wait_window.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// The waiting window as a small modal GtkWindow over `parent` (when empty or
// it gives none: the active window, else the first visible one): a line
// saying the sign-in continues in the browser, and the buttons "Sign in here
// instead" and "Cancel", in `texts`' language when the window is shown.
//
// Main thread only.
std::shared_ptr<SignInWaitWindow> makeGtkSignInWaitWindow(std::function<GtkWindow*()> parent, Localization texts);

}  // namespace veltrix
