/*
 * Cuts the first two lines out of the marker's text; without a line break the whole text is the
 * version and the architecture stays empty.
 */
#include "release/install_marker.h"

namespace veltrix::release {

InstallMarker readInstallMarker(std::string_view text) {
  InstallMarker marker;
  const std::size_t first = text.find('\n');
  marker.version = std::string(text.substr(0, first));
  if (first != std::string_view::npos) {
    const std::string_view rest = text.substr(first + 1);
    marker.architecture = std::string(rest.substr(0, rest.find('\n')));
  }
  return marker;
}

}  // namespace veltrix::release
