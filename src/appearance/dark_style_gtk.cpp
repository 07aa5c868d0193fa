/*
 * Carries the desktop's color scheme into GTK's dark-theme setting. The constructor remembers the
 * setting's first value, registers for changes and applies the current scheme; later changes take
 * the same path through apply().
 */
#include "appearance/dark_style_gtk.h"

#include <gtk/gtk.h>

#include <string>

#include "foundation/log.h"

namespace veltrix {

DarkStyle::DarkStyle(std::unique_ptr<DesktopColorScheme> desktop, const EnvironmentLookup& env,
                     GtkSettings* settings)
    : desktop_(std::move(desktop)), settings_(settings) {
  if (auto theme = env("GTK_THEME"); theme && !theme->empty()) {
    Log().info("Appearance: GTK_THEME=" + *theme + " is set; the desktop's color scheme is not followed");
    // Without the source no change can arrive, and shown() stays at no preference.
    desktop_.reset();
    return;
  }
  if (settings_ == nullptr || !desktop_) return;
  gboolean preferDark = FALSE;
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
  // Must be read before the first apply(), which may overwrite the setting; otherwise the user's
  // own value would be lost.
  initialPreferDark_ = preferDark != FALSE;
  desktop_->onChanged([this](ColorScheme scheme) { apply(scheme); });
  apply(desktop_->current());
}

DarkStyle::~DarkStyle() {
  // The listener holds `this`, so it is taken out before the members go.
  if (desktop_) desktop_->onChanged({});
}

void DarkStyle::apply(ColorScheme desktop) {
  g_autofree char* themeName = nullptr;
  g_object_get(settings_, "gtk-theme-name", &themeName, nullptr);
  const ColorScheme shown = effectiveColorScheme(desktop, themeName != nullptr ? themeName : "");
  // A light scheme gives false even if the user's value was true; that value returns once there is
  // no preference.
  const bool preferDark = shown == ColorScheme::noPreference ? initialPreferDark_ : shown == ColorScheme::dark;
  gboolean current = FALSE;
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &current, nullptr);
  // Setting an equal value would still notify GTK of a change.
  if ((current != FALSE) != preferDark) {
    g_object_set(settings_, "gtk-application-prefer-dark-theme", preferDark ? TRUE : FALSE, nullptr);
  }
  shown_ = shown;
  Log().info("Appearance: the desktop asks for " + std::string(colorSchemeName(desktop)) + "; windows and pages are " +
             (preferDark ? "dark" : "light"));
}

}  // namespace veltrix
