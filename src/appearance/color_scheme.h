#pragma once

#include <optional>
#include <string_view>

typedef struct _GVariant GVariant;

namespace veltrix {

// The appearance the desktop asks applications to take.
enum class ColorScheme { noPreference, dark, light };

std::string_view colorSchemeName(ColorScheme scheme);  // "no preference", "dark", "light"

// The Settings portal's "org.freedesktop.appearance" "color-scheme": a uint32,
// 1 dark, 2 light, 0 and any other number no preference, possibly wrapped in
// variants (the older Read method answers a variant in a variant). None for a
// value of any other type, or wrapped more than twice: such a value says
// nothing. `value` is not floating.
std::optional<ColorScheme> colorSchemeFromPortal(GVariant* value);

// GNOME's "org.gnome.desktop.interface" "color-scheme" enumeration:
// "prefer-dark", "prefer-light"; anything else is no preference.
ColorScheme colorSchemeFromGSettings(std::string_view value);

// What the application shows: the desktop's scheme when it has one, else dark
// for a GTK theme that is a dark variant by name ("Adwaita-dark"), else no
// preference (the theme's own look).
ColorScheme effectiveColorScheme(ColorScheme desktop, std::string_view gtkThemeName);

}  // namespace veltrix
