/*
 * Checks which entries the tray and dock menus show, what each action does, and how the main
 * window is toggled. A fixture builds the controller on a fake host that records calls, with
 * callbacks that read and write the fixture's own fields. Tests set those fields, ask for a menu
 * and compare it as plain strings, or perform an action and look at the host's calls and the
 * opened addresses. The menu is built anew on each request, so a changed state shows in the next
 * one.
 */
#include "windows/tray_menu.h"

#include <gtest/gtest.h>

#include "foundation/localization.h"
#include "unit/windows/fake_tray_host.h"

namespace veltrix {
namespace {

using test::FakeTrayHost;

struct Fixture {
  // Safe graphics is handed over as a value when the controller is built, so it must be chosen
  // here; setting the field afterwards would not reach the menu. The login item and the hot key
  // state are read through callbacks and may change later.
  explicit Fixture(bool safeGraphics = false) : safeGraphics(safeGraphics) {
    controller = std::make_unique<TrayMenuController>(TrayMenuController::Options{
        .host = host,
        .supportUrl = "https://support.example/help",
        .startWithLogin = [this] { return loginItem; },
        .setStartWithLogin = [this](bool on) { loginItem = on; },
        .openUrl = [this](const std::string& url) { opened.push_back(url); },
        .hotkeyOff = [this] { return hotkeyOff; },
        .safeGraphics = safeGraphics,
        .texts = Localization([] { return std::optional<std::string>("en"); }),
    });
  }

  // "title" per entry, "-" for a separator, "[x] " before a checked entry,
  // "(off) " before a disabled one.
  std::vector<std::string> shown(TrayMenuController::Surface surface) const {
    std::vector<std::string> out;
    for (const auto& item : controller->makeMenu(surface)) {
      // A separator is reduced to its dash before its other fields are looked at.
      if (item.separator) {
        out.push_back("-");
        continue;
      }
      out.push_back(std::string(item.checked ? "[x] " : "") + (item.enabled ? "" : "(off) ") + item.title);
    }
    return out;
  }

  std::shared_ptr<FakeTrayHost> host = std::make_shared<FakeTrayHost>();
  bool loginItem = false;
  bool hotkeyOff = false;
  bool safeGraphics = false;
  std::vector<std::string> opened;
  std::unique_ptr<TrayMenuController> controller;
};

using Strings = std::vector<std::string>;

TEST(TrayMenuTest, EntriesFollowVisibilityLoginItemAndSurface) {
  struct Case {
    bool visible;
    bool login;
    bool hotkeyOff;
    TrayMenuController::Surface surface;
    Strings expected;
    // Defaults to false so that rows not about safe graphics can leave it out.
    bool safeGraphics = false;
  };
  // Hide appears while the window is visible, and the dock menu ends after the support entry,
  // without Quit or the separator before it. Notes are disabled entries placed ahead of the first
  // separator, the hot key's before the one on safe graphics.
  const Case kCases[] = {
      {true, false, false, TrayMenuController::Surface::tray,
       {"Start at login", "Open New Veltrix", "Hide", "-", "Get support", "-", "Quit New Veltrix"}},
      {false, true, false, TrayMenuController::Surface::tray,
       {"[x] Start at login", "Open New Veltrix", "-", "Get support", "-", "Quit New Veltrix"}},
      {true, false, false, TrayMenuController::Surface::dock,
       {"Start at login", "Open New Veltrix", "Hide", "-", "Get support"}},
      {false, false, true, TrayMenuController::Surface::tray,
       {"Start at login", "Open New Veltrix", "(off) Hot key Super+Ctrl+H unavailable", "-", "Get support", "-",
        "Quit New Veltrix"}},
      {true, false, true, TrayMenuController::Surface::dock,
       {"Start at login", "Open New Veltrix", "Hide", "(off) Hot key Super+Ctrl+H unavailable", "-", "Get support"}},
      {false, false, true, TrayMenuController::Surface::tray,
       {"Start at login", "Open New Veltrix", "(off) Hot key Super+Ctrl+H unavailable",
        "(off) Safe graphics: hardware acceleration off", "-", "Get support", "-", "Quit New Veltrix"},
       true},
      {true, false, false, TrayMenuController::Surface::dock,
       {"Start at login", "Open New Veltrix", "Hide", "(off) Safe graphics: hardware acceleration off", "-",
        "Get support"},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "visible " << c.visible << " login " << c.login << " hot key off "
                                    << c.hotkeyOff << " safe graphics " << c.safeGraphics);
    // A new fixture for each row, since safe graphics is fixed at construction and no state may
    // carry over.
    Fixture f(c.safeGraphics);
    f.host->visible = c.visible;
    f.loginItem = c.login;
    f.hotkeyOff = c.hotkeyOff;
    EXPECT_EQ(f.shown(c.surface), c.expected);
  }
  Fixture f;
  auto items = f.controller->makeMenu(TrayMenuController::Surface::tray);
  // Quit is last in the tray menu, so the shortcut is checked on the back entry. The front one,
  // start at login, must be checkable even while it is unchecked.
  EXPECT_EQ(items.back().keyEquivalent, "q");
  EXPECT_TRUE(items.front().checkable);
}

TEST(TrayMenuTest, ToggleItemIsHideWhileVisibleElseOpen) {
  Fixture f;
  auto items = f.controller->makeMenu(TrayMenuController::Surface::tray);
  // The result is an optional index into this very list, so it is tested before use and looked up
  // again once the menu is rebuilt.
  ASSERT_TRUE(TrayMenuController::toggleItem(items));
  EXPECT_EQ(items[*TrayMenuController::toggleItem(items)].action, TrayAction::hideApp);
  f.host->visible = false;
  items = f.controller->makeMenu(TrayMenuController::Surface::tray);
  EXPECT_EQ(items[*TrayMenuController::toggleItem(items)].action, TrayAction::openApp);
}

TEST(TrayMenuTest, Actions) {
  Fixture f;
  // The action stores the opposite of what the login callback reports: false becomes true, then
  // false again.
  f.controller->perform(TrayAction::toggleStartup);
  EXPECT_TRUE(f.loginItem);
  f.controller->perform(TrayAction::toggleStartup);
  EXPECT_FALSE(f.loginItem) << "twice returns to the first state";
  f.controller->perform(TrayAction::hideApp);
  f.controller->perform(TrayAction::openApp);
  f.controller->perform(TrayAction::quitApp);
  f.controller->perform(TrayAction::none);
  EXPECT_EQ(f.host->calls, (Strings{"hide", "show", "quit"})) << "the hot key's note does nothing";
  f.controller->perform(TrayAction::getSupport);
  EXPECT_EQ(f.opened, (Strings{"https://support.example/help"}));
}

TEST(TrayMenuTest, SupportAddressThatIsNoUrlDoesNothing) {
  // None of these has a scheme. The last is the fixture's working address without its https
  // prefix, which is enough to keep it from being opened.
  for (const char* address : {"", "not a url", "/etc/passwd", "support.example/help"}) {
    SCOPED_TRACE(address);
    std::vector<std::string> opened;
    // The other callbacks stay unset, as the support action does not need them.
    TrayMenuController controller({.host = std::make_shared<FakeTrayHost>(),
                                   .supportUrl = address,
                                   .openUrl = [&](const std::string& url) { opened.push_back(url); }});
    controller.perform(TrayAction::getSupport);
    EXPECT_TRUE(opened.empty());
  }
}

TEST(TrayMenuTest, ToggleMainWindow) {
  FakeTrayHost host;
  // Needs no controller: the host's own visibility picks the call, so the first toggle hides and
  // the second shows.
  toggleMainWindow(host);
  EXPECT_FALSE(host.visible);
  toggleMainWindow(host);
  EXPECT_TRUE(host.visible);
  EXPECT_EQ(host.calls, (Strings{"hide", "show"}));
}

}  // namespace
}  // namespace veltrix
