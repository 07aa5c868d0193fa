#pragma once

// The main-loop helpers of the web view's GUI tests (spinUntil, evalJs, the
// fixture web application's server).
#include "gui/webview/gui_support.h"
