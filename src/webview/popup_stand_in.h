#pragma once

#include "webview/main_web_view.h"

namespace veltrix {

// Popups until their own windows exist: each new-window request that becomes
// a popup gets a plain window with a web view related to its opener, shown
// when WebKit says it is ready (never, when it starts hidden) and destroyed
// when its page closes it. The popup's messages reach the host, which drops
// them.
PopupFactory makePopupStandIn();

}  // namespace veltrix
