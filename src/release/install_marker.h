#pragma once

#include <string>
#include <string_view>

// The installation marker: the file at the root of a program tree that a
// release unpacked, whose first line is the tree's version and whose second
// is its architecture in the release feed's words.
namespace veltrix::release {

inline constexpr const char* kInstallMarker = ".new-veltrix-installation";

struct InstallMarker {
  std::string version;       // the first line, without its line break; empty when there is none
  std::string architecture;  // the second line, likewise
};

// The marker's two lines; whatever follows them is ignored.
InstallMarker readInstallMarker(std::string_view text);

}  // namespace veltrix::release
