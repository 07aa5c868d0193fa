#pragma once

#include "documents/ep_open_in_app.h"

namespace veltrix {

// The open-in-application endpoint's desktop with the display's parts: URL
// hand-offs launched with the display's launch context (startup
// notification and activation token, so that the application comes to the
// front) and the application picker over the main window. The picker is
// one for the process, so that one is shown at a time whatever server
// serves the request.
OpenInAppDesktop displayOpenInAppDesktop();

}  // namespace veltrix
