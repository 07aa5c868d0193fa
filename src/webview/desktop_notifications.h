#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcore/activation.h"

typedef struct _GDBusConnection GDBusConnection;

namespace veltrix {

// One notification as the desktop shows it.
struct DesktopNotice {
  std::string title;
  std::string body;
  // The notice this one takes the place of (the page's notification with the
  // same tag); none for a new one.
  std::optional<std::uint32_t> replaces;
};

// The desktop's notification service. Main thread only; answers and events
// come from the main loop, never from inside a call.
class DesktopNotifications {
 public:
  struct Events {
    // The user clicked the notice (its default action), with what lets the
    // window manager bring a window forward for that click.
    std::function<void(std::uint32_t id, const Activation& activation)> clicked;
    // The notice is gone from the desktop: dismissed, expired, or withdrawn.
    std::function<void(std::uint32_t id)> closed;
  };

  virtual ~DesktopNotifications() = default;

  // Replaces the receivers of the events; empty functions drop them.
  virtual void setEvents(Events events) = 0;
  // Shows `notice`; `shown` gets the service's id for it, or none when no
  // service took it (logged once). `shown` may not run at all when this
  // object goes first.
  virtual void show(const DesktopNotice& notice, std::function<void(std::optional<std::uint32_t>)> shown) = 0;
  // Takes a shown notice off the desktop. Unknown ids do nothing.
  virtual void withdraw(std::uint32_t id) = 0;
};

struct DesktopNotificationsOptions {
  std::string appName;       // shown by the service as the sender
  std::string desktopEntry;  // our desktop file's name without ".desktop"
  std::string openLabel = "Open";  // the default action's label
  // Sandboxed (Flatpak, Snap): the notification portal instead of the
  // service itself, which a sandbox does not let us reach.
  bool sandboxed = false;
};

// org.freedesktop.Notifications on `bus` (the session bus), or the portal's
// org.freedesktop.portal.Notification when sandboxed. Only signals from the
// owner of the service's name, about notices shown here, count.
std::shared_ptr<DesktopNotifications> makeDesktopNotifications(GDBusConnection* bus,
                                                               DesktopNotificationsOptions options);

}  // namespace veltrix
