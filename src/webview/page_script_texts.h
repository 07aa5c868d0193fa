#pragma once

#include <string_view>

// The page's scripts as the build embeds them from resources/page/, their
// placeholders ("@@NAME@@") not yet filled; bridge_script.h fills them.
namespace veltrix {

extern const std::string_view kBridgeScriptText;          // bridge.js
extern const std::string_view kConsoleCaptureScriptText;  // console_capture.js
extern const std::string_view kTitleButtonsScriptText;    // title_buttons.js

}  // namespace veltrix
