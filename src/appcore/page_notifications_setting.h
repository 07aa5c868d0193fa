#pragma once

#include <optional>
#include <string>

namespace veltrix {

// The managed setting that lets the application's pages show notifications
// on the desktop: "allow" (the default when it is not set) or "deny". Other
// origins never may. Read once, at the main window's making.
constexpr const char* kPageNotificationsSetting = "PageNotifications";

// Whether the setting's value allows the pages' notifications: none or
// "allow" allow, "deny" denies (either in any case, spaces around ignored).
// A value that is neither denies too, since an administrator who wrote it
// meant to change the default, and sets `problem` to words for the log.
bool pageNotificationsAllowed(const std::optional<std::string>& value, std::string* problem = nullptr);

}  // namespace veltrix
