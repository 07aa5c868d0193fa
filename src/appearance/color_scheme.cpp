/*
 * Translates what the portal, GSettings and the GTK theme's name say into one ColorScheme. The
 * first two readers give the desktop's wish; effectiveColorScheme() then consults the theme's name
 * if there is no such wish.
 */
#include "appearance/color_scheme.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "foundation/c_handles.h"

namespace veltrix {

std::string_view colorSchemeName(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::dark: return "dark";
    case ColorScheme::light: return "light";
    case ColorScheme::noPreference: break;
  }
  return "no preference";
}

std::optional<ColorScheme> colorSchemeFromPortal(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  // Bounded: a peer may nest variants as deep as it likes.
  constexpr int kMaxWrapping = 2;
  auto current = GObjectRef<GVariant>::ref(value);
  for (int depth = 0; g_variant_is_of_type(current.get(), G_VARIANT_TYPE_VARIANT); ++depth) {
    // A number in two variants is unwrapped at depths 0 and 1 and leaves the loop; a third variant
    // is met at depth 2 and refused.
    if (depth == kMaxWrapping) return std::nullopt;
    // g_variant_get_variant() returns a new reference, hence adopt() here and ref() for the
    // caller's value above.
    current = GObjectRef<GVariant>::adopt(g_variant_get_variant(current.get()));
  }
  if (!g_variant_is_of_type(current.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  switch (g_variant_get_uint32(current.get())) {
    case 1: return ColorScheme::dark;
    case 2: return ColorScheme::light;
    default: return ColorScheme::noPreference;
  }
}

ColorScheme colorSchemeFromGSettings(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::dark;
  if (value == "prefer-light") return ColorScheme::light;
  return ColorScheme::noPreference;
}

ColorScheme effectiveColorScheme(ColorScheme desktop, std::string_view gtkThemeName) {
  if (desktop != ColorScheme::noPreference) return desktop;
  constexpr std::string_view kDarkSuffix = "-dark";
  // The size test keeps the iterator inside the name, and a theme called just "-dark" does not
  // count. Case is ignored in the name: "Adwaita-Dark" matches.
  if (gtkThemeName.size() > kDarkSuffix.size() &&
      std::equal(kDarkSuffix.begin(), kDarkSuffix.end(), gtkThemeName.end() - kDarkSuffix.size(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    return ColorScheme::dark;
  }
  return ColorScheme::noPreference;
}

}  // namespace veltrix
