#pragma once

#include "appcore/web_memory_limit.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace veltrix {

// A new web context over `manager` (the caller owns the reference) whose web
// processes are held under `limit`: WebKit measures each every
// WebMemoryLimit::pollSeconds, releases its caches above the release and
// urgent fractions and ends the process above endsAtMiB(); its view
// then reports "web-process-terminated" with
// WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT. Main thread, before the
// context's first view.
WebKitWebContext* newMemoryLimitedWebContext(WebKitWebsiteDataManager* manager, const WebMemoryLimit& limit);

}  // namespace veltrix
