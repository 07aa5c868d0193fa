#pragma once

namespace veltrix {

// Where the desktop's portals answer on the session bus: one well-known name
// and one object, each portal an interface of it.
inline constexpr const char* kDesktopPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPortalPath = "/org/freedesktop/portal/desktop";

}  // namespace veltrix
