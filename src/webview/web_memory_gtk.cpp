#include "webview/web_memory_gtk.h"

#include <webkit2/webkit2.h>

namespace veltrix {

WebKitWebContext* newMemoryLimitedWebContext(WebKitWebsiteDataManager* manager, const WebMemoryLimit& limit) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  // WebKit's limit is where it ends the process; its thresholds are
  // fractions of that limit. The end threshold goes first: the urgent one
  // must stay below it.
  const unsigned endsAt = limit.endsAtMiB();
  webkit_memory_pressure_settings_set_memory_limit(settings, endsAt);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
  webkit_memory_pressure_settings_set_strict_threshold(settings, WebMemoryLimit::urgentFraction);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, WebMemoryLimit::releaseFraction);
  webkit_memory_pressure_settings_set_poll_interval(settings, WebMemoryLimit::pollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", settings, nullptr));
  webkit_memory_pressure_settings_free(settings);
  return context;
}

}  // namespace veltrix
