#pragma once

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace veltrix::test {

// The desktop the page-command GUI tests run in: private XDG folders (with a
// Downloads folder), a window manager on the display (openbox), and the
// fixture web application served on 127.0.0.1. prepare() runs before GTK
// starts; the children are ended when the object goes.
class GuiEnvironment {
 public:
  GuiEnvironment();
  ~GuiEnvironment();
  GuiEnvironment(const GuiEnvironment&) = delete;
  GuiEnvironment& operator=(const GuiEnvironment&) = delete;

  // Sets the XDG variables; call before anything uses GLib's user folders.
  void prepare();
  // Starts openbox and the fixture server; false (with a message) on failure.
  bool start(std::string& error);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path downloads() const { return root() / "Downloads"; }
  // "http://127.0.0.1:<port>"
  const std::string& appOrigin() const { return origin_; }

 private:
  bool startWindowManager(std::string& error);
  bool startWebApp(std::string& error);

  ScopedTempDir dir_;
  GPid windowManager_ = 0;
  GPid webApp_ = 0;
  std::string origin_;
};

// Runs the main loop until `condition` holds or `timeout` passes; answers the
// condition's last value.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace veltrix::test
