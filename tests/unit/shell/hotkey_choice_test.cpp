// Guards the choice of the session type that decides whether the hot key is
// first asked of the desktop's portal.
#include "shell/hotkey_choice.h"

#include <gtest/gtest.h>

#include "support/test_identity.h"

namespace veltrix {
namespace {

TEST(HotkeyChoiceTest, WaylandSessionFromTheEnvironment) {
  static constexpr struct {
    const char* waylandDisplay;  // null: unset
    const char* sessionType;
    bool wayland;
  } kCases[] = {
      {nullptr, nullptr, false},
      {"wayland-0", nullptr, true},
      {"", nullptr, false},
      {nullptr, "wayland", true},
      {nullptr, "x11", false},
      {"", "tty", false},
      {"wayland-1", "x11", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.waylandDisplay ? c.waylandDisplay : "(unset)") << " / "
                                    << (c.sessionType ? c.sessionType : "(unset)"));
    std::map<std::string, std::string> variables;
    if (c.waylandDisplay) variables["WAYLAND_DISPLAY"] = c.waylandDisplay;
    if (c.sessionType) variables["XDG_SESSION_TYPE"] = c.sessionType;
    EXPECT_EQ(isWaylandSession(test::tableEnvironment(variables)), c.wayland);
  }
}

}  // namespace
}  // namespace veltrix
