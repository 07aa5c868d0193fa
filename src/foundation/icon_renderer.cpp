#include "foundation/icon_renderer.h"

#include <mutex>

namespace veltrix {
namespace {

class NoIcons final : public IconRenderer {
 public:
  std::vector<std::optional<std::string>> renderBase64Png(const std::vector<std::string>& icons) override {
    return std::vector<std::optional<std::string>>(icons.size());
  }
};

std::mutex gSharedMutex;
std::shared_ptr<IconRenderer> gShared;

}  // namespace

std::shared_ptr<IconRenderer> IconRenderer::shared() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) gShared = std::make_shared<NoIcons>();
  return gShared;
}

void IconRenderer::setShared(std::shared_ptr<IconRenderer> renderer) {
  std::lock_guard lock(gSharedMutex);
  gShared = std::move(renderer);
}

}  // namespace veltrix
