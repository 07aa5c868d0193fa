/*
 * Renders serialized icons to base64 PNG text through the GTK icon theme. Each icon goes through
 * renderOne, which looks it up, loads it, has normalized() bring it to the fixed format and
 * encodes it; a failure at any step leaves that icon without an answer and the others unaffected.
 * GtkIconRenderer decides where this runs: directly on the main thread, or as posted work whose
 * result the calling thread waits for.
 */
#include "foundation/icon_renderer_gtk.h"

#include <gtk/gtk.h>

#include <future>

#include "foundation/c_handles.h"
#include "foundation/main_thread.h"

namespace veltrix {
namespace {


// The icon as an 8-bit RGBA image of exactly kIconSize pixels square, the
// whole source stretched over it and replacing what was there.
GObjectRef<GdkPixbuf> normalized(GdkPixbuf* source) {
  constexpr int kSize = IconRenderer::kIconSize;
  // This makes a new image even when the source already has alpha, so the loaded icon is never
  // modified.
  auto withAlpha = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0));
  if (!withAlpha) return nullptr;
  int width = gdk_pixbuf_get_width(withAlpha.get());
  int height = gdk_pixbuf_get_height(withAlpha.get());
  if (width == kSize && height == kSize && gdk_pixbuf_get_bits_per_sample(withAlpha.get()) == 8) return withAlpha;
  if (width <= 0 || height <= 0) return nullptr;
  auto canvas = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize));
  if (!canvas) return nullptr;
  // A new pixbuf's memory is not initialized, so it is cleared to transparent black first.
  gdk_pixbuf_fill(canvas.get(), 0);
  // The axes scale separately: a 48 x 24 source gets factors of about 0.67 and 1.33 and fills the
  // square without keeping its proportions.
  gdk_pixbuf_scale(withAlpha.get(), canvas.get(), 0, 0, kSize, kSize, 0, 0, double(kSize) / width,
                   double(kSize) / height, GDK_INTERP_BILINEAR);
  return canvas;
}

std::optional<std::string> renderOne(GtkIconTheme* theme, const std::string& serialized) {
  if (serialized.empty() || theme == nullptr) return std::nullopt;
  auto icon = GObjectRef<GIcon>::adopt(g_icon_new_for_string(serialized.c_str(), nullptr));
  if (!icon) return std::nullopt;
  auto info = GObjectRef<GtkIconInfo>::adopt(
      gtk_icon_theme_lookup_by_gicon(theme, icon.get(), IconRenderer::kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!info) return std::nullopt;
  auto loaded = GObjectRef<GdkPixbuf>::adopt(gtk_icon_info_load_icon(info.get(), nullptr));
  if (!loaded) return std::nullopt;
  GObjectRef<GdkPixbuf> image = normalized(loaded.get());
  if (!image) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(image.get(), &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
  GCharPtr png(buffer);
  // PNG data may contain zero bytes, so the size is passed along instead of relying on a
  // terminator.
  GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar*>(png.get()), size));
  return std::string(base64.get());
}

std::vector<std::optional<std::string>> renderAll(const std::vector<std::string>& icons) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  std::vector<std::optional<std::string>> result;
  result.reserve(icons.size());
  for (const std::string& icon : icons) result.push_back(renderOne(theme, icon));
  return result;
}

class GtkIconRenderer final : public IconRenderer {
 public:
  std::vector<std::optional<std::string>> renderBase64Png(const std::vector<std::string>& icons) override {
    // Posting and then waiting here would block the very loop that has to run the work.
    if (isMainThread()) return renderAll(icons);
    // The promise belongs to the posted work: should the main loop drop the
    // work unrun (it is shutting down), the wait ends with no icons.
    auto rendered = std::make_shared<std::promise<std::vector<std::optional<std::string>>>>();
    std::future<std::vector<std::optional<std::string>>> result = rendered->get_future();
    // Moving the pointer leaves the closure as the promise's only owner. If a copy stayed in this
    // function, dropping the work would not break the promise and get() would wait forever.
    postToMain([rendered = std::move(rendered), icons] { rendered->set_value(renderAll(icons)); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::vector<std::optional<std::string>>(icons.size());
    }
  }
};

}  // namespace

std::shared_ptr<IconRenderer> makeGtkIconRenderer() { return std::make_shared<GtkIconRenderer>(); }

}  // namespace veltrix
