#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// What lets the window manager bring a window forward on the user's behalf,
// past its focus-stealing prevention: the token the desktop handed the
// launching process (an X11 startup id, "DESKTOP_STARTUP_ID", or a Wayland
// activation token, "XDG_ACTIVATION_TOKEN"), or the X server time of the
// user's event that asked for the window. Both empty: a plain request, which
// such a window manager may answer only by marking the window as wanting
// attention.
struct Activation {
  std::string token;      // empty for none
  std::uint32_t time = 0;  // X server time in milliseconds; 0 for none

  bool empty() const { return token.empty() && time == 0; }
  bool operator==(const Activation&) const = default;
};

// A token as another process may hand it over (the session bus, the
// environment): 1 to 256 bytes of printable ASCII without spaces, as startup
// ids and activation tokens are. Anything else is none, so that no peer puts
// arbitrary bytes into a window property or a startup message.
std::optional<std::string> checkedActivationToken(std::string_view token);

// The time an X11 startup id carries in its "_TIME<decimal>" suffix; 0 when
// it has none (a Wayland token has none).
std::uint32_t startupIdTime(std::string_view token);

}  // namespace veltrix
