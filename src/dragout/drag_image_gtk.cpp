#include "dragout/drag_image.h"

#include <algorithm>

namespace veltrix::dragout::DragImage {

namespace {

int scaleOf(GtkWidget* widget) { return widget != nullptr ? std::max(1, gtk_widget_get_scale_factor(widget)) : 1; }

DragPicture blank(int width, int height, int scale) {
  DragPicture picture;
  picture.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale));
  cairo_surface_set_device_scale(picture.surface.get(), scale, scale);
  picture.width = width;
  picture.height = height;
  picture.scale = scale;
  return picture;
}

DragPicture card(int width, int height, int scale) {
  DragPicture picture = blank(width, height, scale);
  cairo_t* cr = cairo_create(picture.surface.get());
  cairo_rectangle(cr, 0.5, 0.5, width - 1.0, height - 1.0);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return picture;
}

}  // namespace

DragPicture makeSingle(const std::string&, GtkWidget* styleFrom) { return card(92, 112, scaleOf(styleFrom)); }

DragPicture makeStack(const std::vector<std::string>& fileNames, GtkWidget* styleFrom) {
  const int shown = static_cast<int>(std::clamp<std::size_t>(fileNames.size(), 1, 3));
  const int side = (shown - 1) * 11 + 72 + 24;
  return card(side, side, scaleOf(styleFrom));
}

DragPicture clear(int width, int height, int scale) { return blank(width, height, std::max(1, scale)); }

}  // namespace veltrix::dragout::DragImage
