/*
 * Tests how a color scheme is read from a portal value and from a GSettings string, and how the
 * desktop's choice is combined with the theme's name. The portal and combination tests walk tables
 * of cases, with a trace naming the failing one. Throughout, noPreference is an answer in its own
 * right, while nullopt means the portal value could not be read as one.
 */
#include "appearance/color_scheme.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>

namespace veltrix {
namespace {

// The value as the portal's reply or signal carries it (a floating variant
// sunk here).
std::optional<ColorScheme> fromPortal(GVariant* value) {
  g_variant_ref_sink(value);
  auto scheme = colorSchemeFromPortal(value);
  g_variant_unref(value);
  return scheme;
}

// Type and wrapping decide whether there is an answer, and the number decides which. A bare uint32
// or one inside one or two variants is read, so <<uint32 2>> gives light; a third variant gives
// nullopt. An unknown number such as 7 still counts as an answer, noPreference.
TEST(ColorSchemeFromPortal, ReadsTheNumberAndIgnoresOtherTypes) {
  using S = ColorScheme;
  static const struct {
    const char* name;
    const char* text;  // a GVariant in text form
    std::optional<S> expected;
  } kCases[] = {
      {"dark", "uint32 1", S::dark},
      {"light", "uint32 2", S::light},
      {"no preference", "uint32 0", S::noPreference},
      {"unknown numbers are no preference", "uint32 7", S::noPreference},
      {"ReadOne's variant", "<uint32 1>", S::dark},
      {"Read's variant in a variant", "<<uint32 2>>", S::light},
      // What a peer may send in place of the number: said nothing.
      {"signed number", "int32 1", std::nullopt},
      {"64-bit number", "uint64 1", std::nullopt},
      {"text", "'prefer-dark'", std::nullopt},
      {"boolean", "true", std::nullopt},
      {"array of the number", "[uint32 1]", std::nullopt},
      {"tuple of the number", "(uint32 1,)", std::nullopt},
      {"wrapped three times", "<<<uint32 1>>>", std::nullopt},
      {"wrapped deeply", "<<<<<<<<uint32 1>>>>>>>>", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GVariant* value = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
    // Stops at a case whose text does not parse; otherwise a null value would pass for the
    // expected nullopt.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(fromPortal(value), c.expected);
  }
  EXPECT_EQ(colorSchemeFromPortal(nullptr), std::nullopt);
}

// The match is exact and case-sensitive: PREFER-DARK and the empty string count as no preference.
TEST(ColorSchemeFromGSettings, KnowsTheTwoPreferences) {
  EXPECT_EQ(colorSchemeFromGSettings("prefer-dark"), ColorScheme::dark);
  EXPECT_EQ(colorSchemeFromGSettings("prefer-light"), ColorScheme::light);
  EXPECT_EQ(colorSchemeFromGSettings("default"), ColorScheme::noPreference);
  EXPECT_EQ(colorSchemeFromGSettings(""), ColorScheme::noPreference);
  EXPECT_EQ(colorSchemeFromGSettings("PREFER-DARK"), ColorScheme::noPreference);
}

// The theme's name matters only when the desktop has no preference, so light wins over
// Adwaita-dark. The name must end in -dark, in either case as Yaru-Dark shows, with something
// before it: neither darkness nor a bare -dark counts.
TEST(EffectiveColorScheme, TheDesktopFirstThenTheThemesName) {
  using S = ColorScheme;
  static const struct {
    S desktop;
    const char* theme;
    S expected;
  } kCases[] = {
      {S::dark, "Adwaita", S::dark},
      {S::light, "Adwaita-dark", S::light},
      {S::noPreference, "Adwaita-dark", S::dark},
      {S::noPreference, "Yaru-Dark", S::dark},
      {S::noPreference, "Adwaita", S::noPreference},
      {S::noPreference, "darkness", S::noPreference},
      {S::noPreference, "-dark", S::noPreference},
      {S::noPreference, "", S::noPreference},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(colorSchemeName(c.desktop)) + " / " + c.theme);
    EXPECT_EQ(effectiveColorScheme(c.desktop, c.theme), c.expected);
  }
}

}  // namespace
}  // namespace veltrix
