#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrix {

// Turns icons into the form in which they travel to the page and the add-in:
// standard base64 (no line breaks) of a PNG of 32 x 32 pixels, 8-bit RGBA.
//
// Icons arrive in their serialized form (as DesktopApps gives them). The GTK
// backend lives in the app library (icon_renderer_gtk.h).
class IconRenderer {
 public:
  static constexpr int kIconSize = 32;

  virtual ~IconRenderer() = default;

  // One answer per icon, in order; none for an empty icon or one that cannot
  // be rendered. May be called from any thread.
  virtual std::vector<std::optional<std::string>> renderBase64Png(const std::vector<std::string>& icons) = 0;
};

// A renderer that answers no icon, for the lookups that show none. Whatever
// shows icons gets a lookup with a renderer of its own (the shell gives the
// file-type endpoint one that renders with the GTK theme).
std::shared_ptr<IconRenderer> makeNoIconRenderer();

}  // namespace veltrix
