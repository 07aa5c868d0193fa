#pragma once

#include <memory>

#include "pagecmd/page_script_host.h"

namespace veltrix {

class MainWebView;

// Scripts in the page of the main web view, evaluated with WebKit: a value of
// undefined is no value, a thrown error is the outcome's error with its
// message. Does nothing once the web view host has gone (an evaluation is
// then never answered; the watchdog answers it).
std::shared_ptr<PageScripts> makeWebViewPageScripts(std::weak_ptr<MainWebView> host);

}  // namespace veltrix
