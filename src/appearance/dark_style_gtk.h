#pragma once

#include <memory>

#include "appearance/desktop_color_scheme.h"
#include "foundation/environment.h"

typedef struct _GtkSettings GtkSettings;

namespace veltrix {

// Gives the application the desktop's light or dark appearance: it sets GTK's
// "gtk-application-prefer-dark-theme" from the desktop's color scheme at
// construction and at each change, which restyles the native windows and
// answers the pages' `prefers-color-scheme` media query. With no preference
// the setting keeps the value it had before (the user's GTK settings), and a
// GTK theme named as a dark variant counts as dark.
//
// A GTK_THEME in `env` is the user's explicit choice of theme and variant:
// then nothing is changed, and the desktop is not followed.
//
// Main thread. Owns `desktop`; the setting keeps its last value when this goes.
class DarkStyle {
 public:
  DarkStyle(std::unique_ptr<DesktopColorScheme> desktop, const EnvironmentLookup& env, GtkSettings* settings);
  ~DarkStyle();
  DarkStyle(const DarkStyle&) = delete;
  DarkStyle& operator=(const DarkStyle&) = delete;

  // What the application shows now.
  ColorScheme shown() const { return shown_; }

 private:
  void apply(ColorScheme desktop);

  std::unique_ptr<DesktopColorScheme> desktop_;
  GtkSettings* settings_ = nullptr;
  bool initialPreferDark_ = false;
  ColorScheme shown_ = ColorScheme::noPreference;
};

}  // namespace veltrix
