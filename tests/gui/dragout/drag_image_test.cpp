// The drag pictures must keep their measured geometry whatever name the page
// sends (card bounds, one line of text, the badge's count), come out at the
// widget's scale factor in the theme's colours, and show the generic document
// icon for names whose type is unknown.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dragout/drag_image.h"
#include "dragout/drag_image_layout.h"

namespace veltrix::dragout::DragImage {
namespace {

// Compares the numbers returned by the layout functions with geometry worked out by hand, then
// reads the drawn surfaces back as raw pixels to see that drawing agrees with layout. The helpers
// split along that line: expectSingleGeometry checks a SingleLayout, while pixelAt, hasColour and
// bytesOf look into a cairo image surface. Layout tests take Style::fallback(), so they need no
// widget; the theme test builds a window and takes its style from there. Coordinates in layouts
// are unscaled, and surfaces are larger by the scale factor, so a test multiplies before it reads
// a pixel.
struct Argb {
  int a, r, g, b;
};

// The premultiplied pixel at device coordinates.
Argb pixelAt(cairo_surface_t* surface, int x, int y) {
  // Cairo may still hold drawing back; without the flush the memory read below could be stale.
  cairo_surface_flush(surface);
  // The stride counts bytes, so the row is found on the byte pointer; only then does x index whole
  // 32-bit pixels.
  const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  const uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
  return {int(p >> 24), int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
}

// Accepts only opaque pixels: the channels are premultiplied, so they equal the plain colour only
// at alpha 255. Each channel may be off by 2 for rounding; a wanted 0.5 becomes 128 and 126 to 130
// pass.
testing::AssertionResult hasColour(cairo_surface_t* surface, int x, int y, const Rgba& want) {
  const Argb got = pixelAt(surface, x, y);
  auto close = [](int channel, double wanted) { return std::abs(channel - std::lround(wanted * 255)) <= 2; };
  if (got.a == 255 && close(got.r, want.red) && close(got.g, want.green) && close(got.b, want.blue)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "pixel " << x << "," << y << " is a" << got.a << " r" << got.r << " g"
                                     << got.g << " b" << got.b << ", wanted r" << std::lround(want.red * 255)
                                     << " g" << std::lround(want.green * 255) << " b" << std::lround(want.blue * 255);
}

// Copies stride times height bytes, so two results are comparable only for surfaces of the same
// size and format.
std::vector<unsigned char> bytesOf(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int size = cairo_image_surface_get_stride(surface) * cairo_image_surface_get_height(surface);
  return {data, data + size};
}

// Ties each rectangle to the card's own width and text height, so it holds for whatever font is
// installed. The 96 is 10 above the name, 4 between name and icon, the icon's 72 and 10 below.
// With a text height of 16.3 the name gets 17, the icon starts at 31 and ends at 103, and the card
// is 113 high.
void expectSingleGeometry(const SingleLayout& g) {
  const int textHeight = static_cast<int>(std::ceil(g.textHeight));
  EXPECT_GE(g.width, kMinCardWidth);
  EXPECT_LE(g.width, kMaxCardWidth);
  EXPECT_EQ(g.height, textHeight + 96);
  EXPECT_DOUBLE_EQ(g.name.x, 10);
  EXPECT_DOUBLE_EQ(g.name.y, 10);
  EXPECT_DOUBLE_EQ(g.name.width, g.width - 20);
  EXPECT_DOUBLE_EQ(g.name.height, textHeight);
  // Centred, possibly on a half pixel: a card 92 wide puts the icon at 10, one 201 wide at 64.5.
  EXPECT_DOUBLE_EQ(g.icon.x, (g.width - 72) / 2.0);
  EXPECT_DOUBLE_EQ(g.icon.y, 10 + textHeight + 4);
  EXPECT_DOUBLE_EQ(g.icon.width, 72);
  EXPECT_DOUBLE_EQ(g.icon.height, 72);
}

TEST(DragImageTest, CardWidthFollowsTheNameWithinItsBounds) {
  const Style style = Style::fallback();
  const SingleLayout oneLine = singleLayout("a.txt", style);
  EXPECT_GT(oneLine.textHeight, 10);
  EXPECT_LT(oneLine.textHeight, 24);

  static constexpr struct {
    const char* name;
    int width;  // 0: text width + 20
    bool shortened;
  } kCases[] = {
      {"a.txt", 92, false},
      {"", 92, false},
      {"Quarterly report 2026.xlsx", 0, false},
      {"An annual report of the whole company with every appendix and the minutes.docx", 260, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SingleLayout g = singleLayout(c.name, style);
    expectSingleGeometry(g);
    EXPECT_EQ(g.nameShortened, c.shortened);
    if (c.width != 0) {
      EXPECT_EQ(g.width, c.width);
    } else {
      // Shows that this name meets neither bound: 72 + 20 is the narrowest card, 92, and 240 + 20
      // the widest, 260. Otherwise the width below would be a clamped one.
      EXPECT_GT(g.textWidth, 72);
      EXPECT_LT(g.textWidth, 240);
      EXPECT_EQ(g.width, static_cast<int>(std::ceil(g.textWidth + 20)));
    }
    // The empty name is held only to its own measured text height, not to that of a line with
    // letters.
    if (*c.name != '\0') {
      EXPECT_EQ(g.height, oneLine.height);
    }
  }
}

// Latin, Devanagari and Arabic in turn: slow to shape when long.
std::string mixedScripts(std::size_t repeats) {
  std::string text;
  // Three characters in six bytes of UTF-8 (1 + 3 + 2), so 50'000 repeats make a name of 300'000
  // bytes.
  for (std::size_t i = 0; i < repeats; ++i) text += "a\u0915\u0639";
  return text;
}

// Names are the page's: they must not make the picture taller or wider than
// one line in a card of at most 260, nor fail to draw, nor keep the main
// thread shaping megabytes of text (the test's time limit catches that).
TEST(DragImageTest, HostileNamesStayOneLineInABoundedCard) {
  const Style style = Style::fallback();
  // This is the height of the whole card; the 96 of margins and icon must come off before text
  // heights are compared.
  const int oneLine = singleLayout("a.txt", style).height;
  // Held as std::string because one name has a NUL inside: its explicit length keeps the bytes
  // after the NUL, where a plain literal would end at "nul".
  const std::string cases[] = {
      std::string(500, '\n') + "x.txt",
      "a\r\nb\u2028c\u2029d.txt",
      std::string("in\xff\xfevalid\xc3.txt"),
      std::string("nul\0inside.txt", 15),
      "\u202eexe.txt",
      std::string(100'000, 'W') + ".pdf",
      mixedScripts(50'000),
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(testing::Message() << "name of " << name.size() << " bytes");
    const SingleLayout g = singleLayout(name, style);
    expectSingleGeometry(g);
    // A fallback font may make the line a little taller, never a second line.
    EXPECT_LT(g.height - 96, 2 * (oneLine - 96));
    const DragPicture picture = drawSingle(name, style);
    // A cairo surface remembers an earlier error, so one look after drawing covers all the steps
    // before it.
    EXPECT_EQ(cairo_surface_status(picture.surface.get()), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(picture.width, g.width);
    EXPECT_EQ(picture.height, g.height);
  }
}

// A text of up to kMaxDrawnCharacters is measured whole; a longer one keeps half that many
// characters from each end around an ellipsis. The comparisons need textWidth to be the measured
// width, not the room in the card: capped at 240, long texts would all look equal.
TEST(DragImageTest, OnlyTheEndsOfATextLongerThanAnyFileNameAreDrawn) {
  const Style style = Style::fallback();
  const std::string half(kMaxDrawnCharacters / 2, 'i');
  const SingleLayout whole = singleLayout(std::string(kMaxDrawnCharacters, 'i'), style);
  EXPECT_GT(whole.textWidth, singleLayout(std::string(kMaxDrawnCharacters - 1, 'i'), style).textWidth);
  // The expected string is itself one character over the limit, but cutting it the same way gives
  // it back unchanged.
  EXPECT_DOUBLE_EQ(singleLayout(std::string(kMaxDrawnCharacters + 1, 'i'), style).textWidth,
                   singleLayout(half + "\u2026" + half, style).textWidth);
  const std::string huge = mixedScripts(1'000'000);
  EXPECT_DOUBLE_EQ(singleLayout(huge, style).textWidth,
                   singleLayout(mixedScripts(42) + "a\u0915\u2026\u0915\u0639" + mixedScripts(42), style).textWidth);
}

// The side is the icon's 72, two margins of 12 and 11 for each icon behind the first: 96 + 11 =
// 107 for two, 96 + 22 = 118 for three. Larger counts change nothing here.
TEST(DragImageTest, StackShowsUpToThreeIconsStepping11) {
  static constexpr struct {
    std::size_t count;
    int side;
    std::size_t shown;
  } kCases[] = {{2, 107, 2}, {3, 118, 3}, {17, 118, 3}, {1000, 118, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    const StackLayout g = stackLayout(c.count);
    EXPECT_EQ(g.side, c.side);
    // Asserted rather than expected, since the indexing below would run past a shorter vector.
    ASSERT_EQ(g.icons.size(), c.shown);
    ASSERT_EQ(g.opacities.size(), c.shown);
    // The first name in front, lowest and leftmost; each later one 11 right and 11 up.
    EXPECT_DOUBLE_EQ(g.icons[0].x, 12);
    // With three icons the first sits at 12 + 22 = 34 and ends at 106, leaving the margin of 12
    // below it.
    EXPECT_DOUBLE_EQ(g.icons[0].y, 12 + 11.0 * (c.shown - 1));
    EXPECT_DOUBLE_EQ(g.opacities[0], 1.0);
    for (std::size_t i = 1; i < c.shown; ++i) {
      EXPECT_DOUBLE_EQ(g.icons[i].x, g.icons[i - 1].x + 11);
      EXPECT_DOUBLE_EQ(g.icons[i].y, g.icons[i - 1].y - 11);
      EXPECT_DOUBLE_EQ(g.opacities[i], 0.85);
    }
    // A margin of 12 on every side of the group.
    EXPECT_DOUBLE_EQ(g.icons.back().x + 72 + 12, g.side);
    EXPECT_DOUBLE_EQ(g.icons.back().y, 12);
    EXPECT_DOUBLE_EQ(g.badgeX, 0.62 * g.side);
    EXPECT_DOUBLE_EQ(g.badgeY, 0.58 * g.side);
  }
}

TEST(DragImageTest, BadgeShowsTheCountAndGrowsWithItsText) {
  const Style style = Style::fallback();
  static constexpr struct {
    std::size_t count;
    const char* text;
  } kCases[] = {{2, "2"}, {17, "17"}, {99, "99"}, {100, "99+"}, {123456, "99+"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    const BadgeLayout badge = badgeLayout(c.count, style);
    EXPECT_EQ(badge.text, c.text);
    EXPECT_DOUBLE_EQ(badge.diameter, std::max(badge.textWidth + 12, 24.0));
  }
  // The loop repeats the max() and would pass even if one side of it were never reached. A single
  // digit pins the minimum of 24, and "99+", wider than 12, pins the growing side.
  EXPECT_DOUBLE_EQ(badgeLayout(2, style).diameter, 24);
  const BadgeLayout wide = badgeLayout(100, style);
  EXPECT_GT(wide.textWidth, 12);
  EXPECT_DOUBLE_EQ(wide.diameter, wide.textWidth + 12);
}

TEST(DragImageTest, NamesOfUnknownTypesGetTheGenericDocument) {
  static constexpr struct {
    const char* name;
    const char* type;
  } kCases[] = {
      {"report.pdf", "application/pdf"},
      {"Photo.PNG", "image/png"},
      {"../../etc/x.png", "image/png"},
      {"README", "application/octet-stream"},
      {"notes.zzqqnotatype", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"folder/", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentTypeFor(c.name), c.type);
  }
  // The length is given so that the NUL and the byte after it are part of the name.
  EXPECT_EQ(contentTypeFor(std::string("x.pn\0g", 6)), "application/octet-stream");

  SurfacePtr none = iconFor("README", 72, 2);
  SurfacePtr unknown = iconFor("notes.zzqqnotatype", 72, 2);
  SurfacePtr image = iconFor("photo.png", 72, 2);
  // Must stop the test on a null surface, as the calls below use all three.
  ASSERT_TRUE(none && unknown && image);
  EXPECT_EQ(cairo_image_surface_get_width(none.get()), 144);
  EXPECT_EQ(cairo_image_surface_get_height(none.get()), 144);
  double sx = 0, sy = 0;
  cairo_surface_get_device_scale(none.get(), &sx, &sy);
  EXPECT_EQ(sx, 2);
  EXPECT_EQ(bytesOf(none.get()), bytesOf(unknown.get()));
  // Gives the equality above its meaning: had the icons all come out alike, it would prove
  // nothing.
  EXPECT_NE(bytesOf(none.get()), bytesOf(image.get()));
}

TEST(DragImageTest, PicturesAreDrawnAtTheScaleInTheThemeColours) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  GtkStyleContext* context = gtk_widget_get_style_context(window);
  GdkRGBA accent, background;
  // The comparisons below need both colours, so a theme that does not define them stops the test
  // here.
  ASSERT_TRUE(gtk_style_context_lookup_color(context, "theme_selected_bg_color", &accent));
  ASSERT_TRUE(gtk_style_context_lookup_color(context, "theme_bg_color", &background));

  const Style themed = Style::of(window);
  EXPECT_EQ(themed.scale, gtk_widget_get_scale_factor(window));
  const DragPicture stack = makeStack({"a.pdf", "b.png", "c"}, window);
  ASSERT_EQ(stack.width, 118);
  ASSERT_EQ(stack.height, 118);
  cairo_surface_t* surface = stack.surface.get();
  EXPECT_EQ(cairo_image_surface_get_width(surface), 118 * stack.scale);
  // Inside the badge, left of its text; the card inside its border, clear of
  // the icons; the rounded corner outside the card.
  const StackLayout g = stackLayout(3);
  const double radius = badgeLayout(3, themed).diameter / 2;
  // The badge is centred on badgeX, badgeY and leaves at least 6 on either side of its text, so 3
  // in from the left edge is plain accent colour. For a diameter of 24 that is 73.16 - 12 + 3, cut
  // to 64, and y 68. Cutting comes before scaling, so the same layout point is read at any scale.
  EXPECT_TRUE(hasColour(surface, int(g.badgeX - radius + 3) * stack.scale, int(g.badgeY) * stack.scale,
                        {accent.red, accent.green, accent.blue, 1}));
  // The icons begin at x 12, and y 60 is about halfway down the 118, far from the rounded corners.
  EXPECT_TRUE(hasColour(surface, 4 * stack.scale, 60 * stack.scale, {background.red, background.green, background.blue, 1}));
  EXPECT_EQ(pixelAt(surface, 0, 0).a, 0);
  g_object_unref(window);

  Style doubled = Style::fallback();
  // Set by hand so that scale 2 is exercised whatever the display's own factor is.
  doubled.scale = 2;
  const DragPicture single = drawSingle("Quarterly report 2026.xlsx", doubled);
  double sx = 0, sy = 0;
  cairo_surface_get_device_scale(single.surface.get(), &sx, &sy);
  EXPECT_EQ(sx, 2);
  EXPECT_EQ(single.scale, 2);
  EXPECT_EQ(cairo_image_surface_get_width(single.surface.get()), 2 * single.width);
  EXPECT_EQ(cairo_image_surface_get_height(single.surface.get()), 2 * single.height);
  // Four in from the left and bottom edges lies in the margin of 10, which neither name nor icon
  // reaches.
  EXPECT_TRUE(hasColour(single.surface.get(), 2 * 4, 2 * (single.height - 4), doubled.windowBackground));
}

TEST(DragImageTest, ClearIsTransparentAtItsScale) {
  const DragPicture picture = clear(107, 90, 2);
  EXPECT_EQ(picture.width, 107);
  EXPECT_EQ(picture.height, 90);
  ASSERT_EQ(cairo_image_surface_get_width(picture.surface.get()), 214);
  ASSERT_EQ(cairo_image_surface_get_height(picture.surface.get()), 180);
  const std::vector<unsigned char> bytes = bytesOf(picture.surface.get());
  // With premultiplied pixels, full transparency means zero in the colour bytes as well as in
  // alpha, so counting zeros checks the whole surface at once.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()));
}

}  // namespace
}  // namespace veltrix::dragout::DragImage
