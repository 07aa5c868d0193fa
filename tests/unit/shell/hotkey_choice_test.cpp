// Guards the choice of the session type that decides whether the hot key is
// first asked of the desktop's portal.
#include "shell/hotkey_choice.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veltrix {
namespace {

using test::ScopedEnv;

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
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv display("WAYLAND_DISPLAY", value(c.waylandDisplay));
    ScopedEnv type("XDG_SESSION_TYPE", value(c.sessionType));
    EXPECT_EQ(isWaylandSession(), c.wayland);
  }
}

}  // namespace
}  // namespace veltrix
