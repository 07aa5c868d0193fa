#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

namespace veltrix::dragout {

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// A drawn drag picture. `surface` is an ARGB32 image surface at `scale`
// device pixels per logical pixel (its device scale is set); `width` and
// `height` are logical pixels.
struct DragPicture {
  SurfacePtr surface;
  int width = 0;
  int height = 0;
  int scale = 1;
};

// The pictures that follow the pointer while cloud files are dragged out.
// Main thread. `styleFrom` supplies the theme colours, the font and the
// monitor's scale factor; null draws with fallback colours at scale 1.
namespace DragImage {

// One file: a card with the name above its type icon.
DragPicture makeSingle(const std::string& fileName, GtkWidget* styleFrom);
// Two or more files: up to three stacked icons and a badge with the count.
DragPicture makeStack(const std::vector<std::string>& fileNames, GtkWidget* styleFrom);
// A picture of the given size that draws nothing.
DragPicture clear(int width, int height, int scale);

}  // namespace DragImage

}  // namespace veltrix::dragout
