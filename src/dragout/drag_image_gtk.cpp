/*
 * Draws the drag pictures with Cairo and Pango in two stages: a measuring step fixes the geometry
 * in logical pixels, then a drawing step paints it onto a surface from blank(), whose device scale
 * turns those lengths into device pixels. makeSingle and makeStack turn a widget into a Style and
 * pass it to drawSingle and drawStack. singleLayout and badgeLayout return the geometry of the
 * same measuring functions without drawing. Each icon goes from file name to content type to theme
 * icon, and one that cannot be had leaves its place empty. No state is kept between calls.
 */
#include "dragout/drag_image.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dragout/drag_image_layout.h"
#include "foundation/c_handles.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/file_names.h"

namespace veltrix::dragout::DragImage {

namespace {

constexpr const char* kGenericType = "application/octet-stream";
// The generic document icon (a blank page first), for names whose type the
// theme has no icon for.
constexpr const char* kGenericIcons[] = {"application-octet-stream", "application-x-generic", "text-x-generic",
                                         nullptr};

using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, CFree<pango_font_description_free>>;
using CairoPtr = std::unique_ptr<cairo_t, CFree<cairo_destroy>>;

Rgba rgbaOf(const GdkRGBA& colour) { return {colour.red, colour.green, colour.blue, colour.alpha}; }

void setSource(cairo_t* cr, const Rgba& colour) {
  cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
}

// Null settings, an unset font and an empty name all end as "Sans". g_object_get hands out a new
// copy of the string, which `owned` frees.
std::string fontNameOf(GtkSettings* settings) {
  if (settings == nullptr) return "Sans";
  gchar* name = nullptr;
  g_object_get(settings, "gtk-font-name", &name, nullptr);
  GCharPtr owned(name);
  return owned && *owned ? std::string(owned.get()) : std::string("Sans");
}

// Names come from the page: invalid UTF-8 and NUL bytes become U+FFFD, so
// Pango draws every byte of what it is given. Shaping a long run of mixed
// scripts takes seconds to minutes on the main thread, and a line this card
// can show holds far fewer characters than any file name may have, so only
// the two ends of a longer text are kept, joined by an ellipsis.
std::string displayText(const std::string& text) {
  // The length is passed explicitly because -1 would end the text at its first NUL.
  GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  if (!valid) return std::string();
  const glong length = g_utf8_strlen(valid.get(), -1);
  if (length <= static_cast<glong>(kMaxDrawnCharacters)) return std::string(valid.get());
  // Offsets count characters, not bytes, so a cut never splits a UTF-8 sequence. With 300
  // characters, keep is 128: characters 0 to 127 and 172 to 299 remain, 257 with the ellipsis.
  const glong keep = static_cast<glong>(kMaxDrawnCharacters) / 2;
  const char* headEnd = g_utf8_offset_to_pointer(valid.get(), keep);
  const char* tailStart = g_utf8_offset_to_pointer(valid.get(), length - keep);
  return std::string(static_cast<const char*>(valid.get()), headEnd) + "\u2026" + std::string(tailStart);
}

// One line of text in the style's font at kFontSize logical pixels. A line
// break in the text is drawn as a glyph rather than starting a new line, so
// a name cannot make the picture taller. The same layout measures and draws,
// so both see the same metrics.
GObjectRef<PangoLayout> textLayout(const std::string& text, const Style& style, PangoWeight weight) {
  // The context comes from the default Cairo font map rather than from a cairo_t, so text can be
  // measured before the surface, whose size depends on it, exists.
  auto context = GObjectRef<PangoContext>::adopt(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  auto layout = GObjectRef<PangoLayout>::adopt(pango_layout_new(context.get()));
  FontDescriptionPtr font(pango_font_description_from_string(style.fontName.c_str()));
  // An absolute size is in device units and ignores the font resolution, so the text keeps its
  // proportion to the fixed icon and margin sizes.
  pango_font_description_set_absolute_size(font.get(), kFontSize * PANGO_SCALE);
  pango_font_description_set_weight(font.get(), weight);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  const std::string valid = displayText(text);
  pango_layout_set_text(layout.get(), valid.data(), static_cast<int>(valid.size()));
  return layout;
}

struct TextSize {
  double width = 0;
  double height = 0;
};

TextSize measure(PangoLayout* layout) {
  PangoRectangle logical{};
  // The logical rectangle covers the line's full ascent and descent, not just the inked pixels, so
  // the height does not depend on which letters of a font occur.
  pango_layout_get_extents(layout, nullptr, &logical);
  return {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
}

// Centres the layout's lines in `width` and shortens them in the middle when
// they are wider.
void fitTo(PangoLayout* layout, double width, PangoEllipsizeMode ellipsize) {
  // Alignment and ellipsizing take effect only once a width is set. The natural text size has to
  // be measured before this call, since the extents depend on the width afterwards.
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_ellipsize(layout, ellipsize);
}

std::string badgeText(std::size_t count) { return count <= 99 ? std::to_string(count) : std::string("99+"); }

// Keeps the geometry together with the layout it was measured from, so drawSingle shows that very
// layout with its width and ellipsis already set.
struct MeasuredSingle {
  SingleLayout geometry;
  GObjectRef<PangoLayout> name;
};

MeasuredSingle measureSingle(const std::string& fileName, const Style& style) {
  MeasuredSingle measured{{}, textLayout(fileName, style, PANGO_WEIGHT_SEMIBOLD)};
  SingleLayout& g = measured.geometry;
  const TextSize text = measure(measured.name.get());
  // Rounded up so that everything below the name starts on a whole logical pixel and the text is
  // not cut.
  const int textHeight = static_cast<int>(std::ceil(text.height));
  g.textWidth = text.width;
  g.textHeight = text.height;
  // A text 150.4 wide gives 170.4 with both margins, so 171. One 40 wide is raised to 92, and one
  // 300 wide is held at 260, which leaves 240 for the name.
  g.width = static_cast<int>(std::ceil(std::clamp(text.width + 2 * kCardMargin, double(kMinCardWidth),
                                                  double(kMaxCardWidth))));
  // With a text height of 17 this is 17 + 20 + 4 + 72 = 113. The icon then starts at y = 31 and
  // ends at 103, one margin above the bottom edge.
  g.height = textHeight + 2 * kCardMargin + kNameIconGap + kIconSide;
  g.name = {double(kCardMargin), double(kCardMargin), double(g.width - 2 * kCardMargin), double(textHeight)};
  g.icon = {(g.width - kIconSide) / 2.0, double(kCardMargin + textHeight + kNameIconGap), double(kIconSide),
            double(kIconSide)};
  fitTo(measured.name.get(), g.name.width, PANGO_ELLIPSIZE_MIDDLE);
  // Asked after fitTo, because only the width set there can cause an ellipsis.
  g.nameShortened = pango_layout_is_ellipsized(measured.name.get());
  return measured;
}

struct MeasuredBadge {
  BadgeLayout geometry;
  GObjectRef<PangoLayout> text;
};

// Stores the badge text in the geometry first and builds the layout from it, so the text reported
// and the text drawn are the same.
MeasuredBadge measureBadge(std::size_t count, const Style& style) {
  MeasuredBadge measured{{badgeText(count)}, nullptr};
  measured.text = textLayout(measured.geometry.text, style, PANGO_WEIGHT_BOLD);
  const TextSize text = measure(measured.text.get());
  measured.geometry.textWidth = text.width;
  measured.geometry.textHeight = text.height;
  // Leaves 6 pixels on either side of the text but never goes below 24: a text 10 wide gives 24,
  // one 20 wide gives 32. The circle is therefore wider than its text, and fitTo with no
  // ellipsizing does not wrap it.
  measured.geometry.diameter = std::max(text.width + 12, 24.0);
  fitTo(measured.text.get(), measured.geometry.diameter, PANGO_ELLIPSIZE_NONE);
  return measured;
}

// Raises negative sizes to 0 and the scale to at least 1. A 100 x 50 picture at scale 2 has 200 x
// 100 device pixels, while drawing on it still uses 100 x 50 coordinates. Cairo clears a new image
// surface, so the picture starts fully transparent.
DragPicture blank(int width, int height, int scale) {
  width = std::max(0, width);
  height = std::max(0, height);
  scale = std::max(1, scale);
  DragPicture picture;
  picture.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale));
  cairo_surface_set_device_scale(picture.surface.get(), scale, scale);
  picture.width = width;
  picture.height = height;
  picture.scale = scale;
  return picture;
}

// Adds the outline to the path and leaves filling or stroking to the caller. The arcs run
// clockwise from the top right corner, and Cairo joins each to the next with the straight edges.
// The new sub-path keeps a line from an earlier current point out of the outline.
void roundedRectangle(cairo_t* cr, const Rect& r, double radius) {
  constexpr double kQuarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -kQuarter, 0);
  cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, kQuarter);
  cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

// The card background over `rect`, its 1-pixel border inside the rectangle.
void drawCard(cairo_t* cr, const Rect& rect, const Style& style) {
  // A stroke is centred on its path. On a card 100 wide the path runs from 0.5 to 99.5, so the
  // border covers exactly 0 to 1 and 99 to 100 instead of being half cut off.
  const Rect inset{rect.x + 0.5, rect.y + 0.5, rect.width - 1, rect.height - 1};
  roundedRectangle(cr, inset, 8);
  setSource(cr, style.windowBackground);
  // Keeps the path for the stroke, which comes second so that the fill does not cover the border's
  // inner half.
  cairo_fill_preserve(cr);
  setSource(cr, style.border);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void drawIcon(cairo_t* cr, const std::string& fileName, const Rect& at, double opacity, int scale) {
  SurfacePtr icon = iconFor(fileName, static_cast<int>(at.width), scale);
  if (!icon) return;
  cairo_save(cr);
  // The clip confines an icon whose surface is larger than its place. The save and restore around
  // it keep the clip from limiting what is drawn next.
  cairo_rectangle(cr, at.x, at.y, at.width, at.height);
  cairo_clip(cr);
  cairo_set_source_surface(cr, icon.get(), at.x, at.y);
  cairo_paint_with_alpha(cr, opacity);
  cairo_restore(cr);
}

void drawCountBadge(cairo_t* cr, std::size_t count, double x, double y, const Style& style) {
  MeasuredBadge badge = measureBadge(count, style);
  const double d = badge.geometry.diameter;
  // cairo_arc would add a line from a current point, but drawStack leaves none: the card's stroke
  // and each icon's clip consume their paths.
  cairo_arc(cr, x, y, d / 2, 0, 2 * std::numbers::pi);
  setSource(cr, style.accent);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  // The layout is as wide as the circle and centres its own text, so it starts at the circle's
  // left edge. Only the vertical centring is worked out here.
  cairo_move_to(cr, x - d / 2, y - badge.geometry.textHeight / 2);
  pango_cairo_show_layout(cr, badge.text.get());
}

}  // namespace

Style Style::fallback() {
  Style style;
  style.windowBackground = {0.965, 0.961, 0.957, 1};
  style.label = {0.18, 0.204, 0.212, 1};
  style.border = {0.804, 0.78, 0.761, 1};
  style.accent = {0.208, 0.518, 0.894, 1};
  style.fontName = "Sans";
  return style;
}

// Starts from the fallback and overwrites what the widget supplies. A colour name the theme does
// not define makes the lookup fail, and the fallback colour stays.
Style Style::of(GtkWidget* widget) {
  Style style = fallback();
  if (widget == nullptr) {
    style.fontName = fontNameOf(gdk_screen_get_default() != nullptr ? gtk_settings_get_default() : nullptr);
    return style;
  }
  style.fontName = fontNameOf(gtk_widget_get_settings(widget));
  style.scale = std::max(1, gtk_widget_get_scale_factor(widget));
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  GdkRGBA colour;
  if (gtk_style_context_lookup_color(context, "theme_bg_color", &colour)) style.windowBackground = rgbaOf(colour);
  gtk_style_context_get_color(context, gtk_style_context_get_state(context), &colour);
  style.label = rgbaOf(colour);
  if (gtk_style_context_lookup_color(context, "borders", &colour)) style.border = rgbaOf(colour);
  if (gtk_style_context_lookup_color(context, "theme_selected_bg_color", &colour)) style.accent = rgbaOf(colour);
  return style;
}

SingleLayout singleLayout(const std::string& fileName, const Style& style) {
  return measureSingle(fileName, style).geometry;
}

// A count of 0 is laid out like 1, and counts above 3 like 3. For 5 files the side is 22 + 72 + 24
// = 118 and the icons start at (12, 34), (23, 23) and (34, 12), so the first sits at the lower
// left. The badge centre is then (73.16, 68.44).
StackLayout stackLayout(std::size_t count) {
  const std::size_t shown = std::clamp<std::size_t>(count, 1, kStackShown);
  StackLayout layout;
  layout.side = static_cast<int>(shown - 1) * kStackStep + kIconSide + 2 * kStackMargin;
  for (std::size_t i = 0; i < shown; ++i) {
    layout.icons.push_back({double(kStackMargin + kStackStep * i), double(kStackMargin + kStackStep * (shown - 1 - i)),
                            double(kIconSide), double(kIconSide)});
    layout.opacities.push_back(i == 0 ? 1.0 : 0.85);
  }
  layout.badgeX = 0.62 * layout.side;
  layout.badgeY = 0.58 * layout.side;
  return layout;
}

BadgeLayout badgeLayout(std::size_t count, const Style& style) { return measureBadge(count, style).geometry; }

std::string contentTypeFor(const std::string& fileName) {
  const std::string extension(FileNames::pathExtension(fileName));
  // A NUL would end the name early where it is handled as a C string, so such an extension counts
  // as unknown.
  if (extension.empty() || extension.find('\0') != std::string::npos) return kGenericType;
  GioDesktopApps apps;  // holds no state: GIO keeps the registry
  // The fixed stem "file." lets the extension alone decide the type, whatever the rest of the name
  // is.
  const auto type = apps.contentTypeForName("file." + extension);
  return type && apps.isDataType(*type) ? *type : std::string(kGenericType);
}

SurfacePtr iconFor(const std::string& fileName, int side, int scale) {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr || side <= 0) return nullptr;
  scale = std::max(1, scale);
  GtkIconTheme* theme = gtk_icon_theme_get_for_screen(screen);
  auto typeIcon = GObjectRef<GIcon>::adopt(g_content_type_get_icon(contentTypeFor(fileName).c_str()));
  GObjectRef<GtkIconInfo> info;
  if (typeIcon) {
    info = GObjectRef<GtkIconInfo>::adopt(
        gtk_icon_theme_lookup_by_gicon_for_scale(theme, typeIcon.get(), side, scale, GTK_ICON_LOOKUP_FORCE_SIZE));
  }
  if (!info) {
    // The list is tried in order and must end with a null pointer. The cast only meets GTK's
    // signature.
    info = GObjectRef<GtkIconInfo>::adopt(gtk_icon_theme_choose_icon_for_scale(
        theme, const_cast<const char**>(kGenericIcons), side, scale, GTK_ICON_LOOKUP_FORCE_SIZE));
  }
  if (!info) return nullptr;
  // A failed load gives null as well, and drawIcon then paints nothing.
  SurfacePtr surface(gtk_icon_info_load_surface(info.get(), nullptr, nullptr));
  return surface;
}

DragPicture drawSingle(const std::string& fileName, const Style& style) {
  MeasuredSingle measured = measureSingle(fileName, style);
  const SingleLayout& g = measured.geometry;
  DragPicture picture = blank(g.width, g.height, style.scale);
  CairoPtr cr(cairo_create(picture.surface.get()));
  drawCard(cr.get(), {0, 0, double(g.width), double(g.height)}, style);
  setSource(cr.get(), style.label);
  cairo_move_to(cr.get(), g.name.x, g.name.y);
  pango_cairo_show_layout(cr.get(), measured.name.get());
  // Uses picture.scale, which blank() has raised to at least 1, so that icon and surface agree.
  drawIcon(cr.get(), fileName, g.icon, 1.0, picture.scale);
  return picture;
}

DragPicture drawStack(const std::vector<std::string>& fileNames, const Style& style) {
  const StackLayout g = stackLayout(fileNames.size());
  DragPicture picture = blank(g.side, g.side, style.scale);
  CairoPtr cr(cairo_create(picture.surface.get()));
  drawCard(cr.get(), {0, 0, double(g.side), double(g.side)}, style);
  // Testing before decrementing visits 2, 1, 0 for three icons and ends without the unsigned index
  // wrapping below zero.
  for (std::size_t i = g.icons.size(); i-- > 0;) {
    // An empty list still has one icon place in the layout, which is drawn for an empty name.
    const std::string name = i < fileNames.size() ? fileNames[i] : std::string();
    drawIcon(cr.get(), name, g.icons[i], g.opacities[i], picture.scale);
  }
  // Comes last to lie over the icons, and counts all files, not just those with an icon.
  drawCountBadge(cr.get(), fileNames.size(), g.badgeX, g.badgeY, style);
  return picture;
}

DragPicture makeSingle(const std::string& fileName, GtkWidget* styleFrom) {
  return drawSingle(fileName, Style::of(styleFrom));
}

DragPicture makeStack(const std::vector<std::string>& fileNames, GtkWidget* styleFrom) {
  return drawStack(fileNames, Style::of(styleFrom));
}

DragPicture clear(int width, int height, int scale) { return blank(width, height, scale); }

}  // namespace veltrix::dragout::DragImage
