#pragma once

#include <glib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "appcore/user_settings.h"
#include "foundation/process_identity.h"
#include "pagecmd/page_app.h"
#include "support/test_support.h"
#include "windows/main_page_bridge_gtk.h"
#include "windows/main_window.h"

namespace veltrix::test {

// The desktop the page-command GUI tests run in: private XDG folders (with a
// Downloads folder), a display of their own (Xvfb) with a window manager on
// it (openbox), so that window states work and no other test shares the
// screen or the pointer, and the fixture web application served on
// 127.0.0.1. Both steps run before GTK starts; the children are ended when
// the object goes.
class GuiEnvironment {
 public:
  GuiEnvironment();
  ~GuiEnvironment();
  GuiEnvironment(const GuiEnvironment&) = delete;
  GuiEnvironment& operator=(const GuiEnvironment&) = delete;

  // Sets the XDG variables; call before anything uses GLib's user folders.
  void prepare();
  // Starts the display (and points DISPLAY at it), openbox and the fixture
  // server; false (with a message) on failure.
  bool start(std::string& error);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path downloads() const { return root() / "Downloads"; }
  // "http://127.0.0.1:<port>"
  const std::string& appOrigin() const { return origin_; }

  // The application's identity over the folders that prepare() gives GLib.
  ProcessIdentity identity() const;
  // Default settings that save to the settings file of identity(), removed
  // first so that every test starts from the defaults.
  UserSettings freshSettings() const;

 private:
  bool startDisplay(std::string& error);
  bool startWindowManager(std::string& error);
  bool startWebApp(std::string& error);

  ScopedTempDir dir_;
  GPid display_ = 0;
  GPid windowManager_ = 0;
  GPid webApp_ = 0;
  std::string origin_;
};

// The main window on the fixture application's page in `context`, with this
// build's page extension (the test executable lies outside the program tree).
MainWindowConfig fixtureWindowConfig(const GuiEnvironment& environment, std::string title,
                                     WebKitWebContext* context);

// The page sessions' services these tests share: the GTK save panel over
// `window`, the cookies of `context`, GIO's applications, `settings` (never
// saved), stand-ins for sign-in, events and drag-out, the GLib loop. The
// test sets the save ledger and whatever else it needs.
PageSession::Services fixturePageServices(MainWindow& window, WebKitWebContext* context, UserSettings& settings);

// The session of `window`'s page, as the main window makes it: commands that
// reach `app`, the title area placed and kept above by the window.
std::unique_ptr<PageSession> mainPageSession(MainWindow& window, const PageSession::Services& services,
                                             std::weak_ptr<PageApp> app);

// Runs the main loop until `condition` holds or `timeout` passes; answers the
// condition's last value.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The main() of a GUI test executable: prepares `environment` before GTK,
// starts it, runs `beforeGtk` (what must come up on the display before GTK
// opens it; false with a reason stops the run), initialises GTK, runs the
// tests with the log in the environment's folder, and answers the exit code.
int runGuiTests(int argc, char** argv, GuiEnvironment& environment,
                const std::function<bool(std::string& error)>& beforeGtk = {});

// The application for page commands that reach no further than the page:
// a server start answers the port asked for, everything else does nothing.
class NoApp : public PageApp {
 public:
  void showMainWindow() override {}
  void hideMainWindow() override {}
  void openPreviewWindow() override {}
  void startWebServer(std::optional<std::string>, std::int64_t port, std::function<void(std::int64_t)> done) override {
    done(port);
  }
  ManagedServer* localServer() override { return nullptr; }
  void pinOwner(const std::string&, ManagedServer&) override {}
  UpdateCommands* updater() override { return nullptr; }
  void showUpdateFailedAlert() override {}
  void terminate() override {}
  void closePreview() override {}
  void deliverToPreview(const std::string&) override {}
  void deliverToMainPage(const std::string&) override {}
};

// An answer from the page that arrives later.
struct PageAnswer {
  bool done = false;
  nlohmann::json value;  // null for undefined
  std::string error;
};

// Runs `body` as an async function in the page of `view` (a WebKitWebView);
// the answer is filled in when the page has answered.
std::shared_ptr<PageAnswer> startPageScript(void* view, const std::string& body);

// The visible file chooser dialog, if any (a GtkFileChooser).
void* visibleFileChooser();

}  // namespace veltrix::test
