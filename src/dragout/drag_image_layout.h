#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <string>
#include <vector>

#include "dragout/drag_image.h"

// The measured geometry behind the drag pictures, and the drawing at an
// explicit style. DragImage's operations take their style from a widget and
// draw with these; the geometry is laid out once and used both to draw and to
// check. Lengths are logical pixels, origin at the top left, y downwards.
// Main thread: text is measured with Pango and icons come from the GTK icon
// theme of the default screen (no screen: no icons).
namespace veltrix::dragout::DragImage {

struct Rgba {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

// What a picture is drawn with.
struct Style {
  Rgba windowBackground;  // card fill
  Rgba label;             // file name
  Rgba border;            // card border
  Rgba accent;            // badge fill
  std::string fontName;   // a Pango font description; its size and weight are replaced
  int scale = 1;          // device pixels per logical pixel

  // Fixed light colours, the default "Sans" font, scale 1.
  static Style fallback();
  // The theme colours of the widget's style context, the font of its
  // settings and its scale factor; fallback() for what it does not give.
  // Null gives fallback() with the default settings' font when there are some.
  static Style of(GtkWidget* widget);
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

inline constexpr int kIconSide = 72;
inline constexpr int kCardMargin = 10;
inline constexpr int kNameIconGap = 4;
inline constexpr int kMinCardWidth = 92;
inline constexpr int kMaxCardWidth = 260;
inline constexpr int kStackStep = 11;
inline constexpr int kStackMargin = 12;
inline constexpr std::size_t kStackShown = 3;
inline constexpr double kFontSize = 12;
// Texts longer than this many characters are drawn as their first and last
// halves of it joined by "…" (U+2026); every file name is shorter.
inline constexpr std::size_t kMaxDrawnCharacters = 256;

// One file: the card is the whole picture.
struct SingleLayout {
  int width = 0;
  int height = 0;
  double textWidth = 0;   // the whole name, unshortened
  double textHeight = 0;
  Rect name;              // where the name is drawn, shortened to fit
  Rect icon;
  bool nameShortened = false;
};

// Two or more files: a square card, icons[i] shows name i (drawn from the
// last to the first, so the first is in front) at opacities[i].
struct StackLayout {
  int side = 0;
  std::vector<Rect> icons;
  std::vector<double> opacities;
  double badgeX = 0;  // badge centre
  double badgeY = 0;
};

struct BadgeLayout {
  std::string text;  // the count, "99+" above 99
  double textWidth = 0;
  double textHeight = 0;
  double diameter = 0;
};

SingleLayout singleLayout(const std::string& fileName, const Style& style);
StackLayout stackLayout(std::size_t count);
BadgeLayout badgeLayout(std::size_t count, const Style& style);

// The shared-mime-info type shown for a name: the type its extension maps to
// when that is a file type, else "application/octet-stream".
std::string contentTypeFor(const std::string& fileName);

// The type icon of the name, side x side logical pixels at style.scale (its
// device scale set), the generic document icon when the theme has none for
// the type. Null without a screen or an icon theme that has neither.
SurfacePtr iconFor(const std::string& fileName, int side, int scale);

DragPicture drawSingle(const std::string& fileName, const Style& style);
DragPicture drawStack(const std::vector<std::string>& fileNames, const Style& style);

}  // namespace veltrix::dragout::DragImage
