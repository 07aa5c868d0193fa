/*
 * Supplies a renderer that does no rendering and returns one empty answer per icon, so results
 * still line up with the input.
 */
#include "foundation/icon_renderer.h"

namespace veltrix {
namespace {

class NoIcons final : public IconRenderer {
 public:
  std::vector<std::optional<std::string>> renderBase64Png(const std::vector<std::string>& icons) override {
    return std::vector<std::optional<std::string>>(icons.size());
  }
};

}  // namespace

std::shared_ptr<IconRenderer> makeNoIconRenderer() { return std::make_shared<NoIcons>(); }

}  // namespace veltrix
