#pragma once

#include <string>
#include <vector>

#include "windows/tray_menu.h"

namespace veltrix::test {

// The application as a visibility flag and a list of what was asked of it.
class FakeTrayHost : public TrayHost {
 public:
  bool isMainWindowVisible() const override { return visible; }
  void showMainWindow() override {
    calls.push_back("show");
    visible = true;
  }
  void hideMainWindow() override {
    calls.push_back("hide");
    visible = false;
  }
  void quit() override { calls.push_back("quit"); }

  bool visible = true;
  std::vector<std::string> calls;
};

}  // namespace veltrix::test
