#pragma once

#include <functional>
#include <memory>

#include "documents/ep_open_in_app.h"
#include "foundation/localization.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

class PageDriver;

// The application picker, a modal dialog over the window that `mainWindow`
// gives when it opens (none: over no window); `page`'s window is shown
// first; its heading and button speak `texts`' language. Make one for
// the process, so that one is shown at a time whatever server serves the
// request. Main thread.
std::shared_ptr<AppPicker> makeGtkAppPicker(std::shared_ptr<PageDriver> page,
                                            std::function<GtkWindow*()> mainWindow, Localization texts);

// The open-in-application endpoint's desktop with the display's parts: URL
// hand-offs launched with the display's launch context (startup
// notification and activation token, so that the application comes to the
// front) and `picker`.
OpenInAppDesktop displayOpenInAppDesktop(const EPOpenInApp::DesktopServices& services,
                                         std::shared_ptr<AppPicker> picker);

}  // namespace veltrix
