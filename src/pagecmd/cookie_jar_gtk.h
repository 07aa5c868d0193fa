#pragma once

#include <memory>

#include "pagecmd/cookie_jar.h"

typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace veltrix {

// The cookie manager of a web data manager (the profile's). Main thread.
// Keeps a reference to the manager.
std::unique_ptr<CookieJar> makeWebKitCookieJar(WebKitWebsiteDataManager* manager);

}  // namespace veltrix
