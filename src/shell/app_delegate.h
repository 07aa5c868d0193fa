#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/launch_arguments.h"
#include "shell/server_ownership.h"
#include "shell/shell_parts.h"

namespace veltrix {

class SingleInstance;

class InstanceBusService;

// The application: start-up in a fixed order, the main window's owner, the
// owner of the local server, and one termination sequence for every way of
// quitting. Created by the entry point, used on the main thread only.
class AppDelegate : public AppController, public std::enable_shared_from_this<AppDelegate> {
 public:
  // `arguments`: the process arguments, program path first. `quitLoop` ends
  // the main loop (every nested loop included).
  AppDelegate(ShellParts parts, std::vector<std::string> arguments, std::function<void()> quitLoop);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Start-up, run once from the main loop's first iteration.
  void didFinishLaunching();

  // Every quit path (menus, status item, SIGTERM, update, restart) ends here.
  // Marks the coming exit as orderly and ends the main loop; later calls do
  // nothing.
  void requestTermination() override;
  // The shutdown sequence, once the main loop has ended: "Application
  // exiting" is its last line, after the server has stopped and start-up's
  // later work has ended. Answers false when either overran the bound and
  // still runs: the process should then end without static destructors.
  bool willTerminate();

  void showMainWindow() override;
  void bringMainWindowForward(const Activation& activation) override;
  void hideMainWindow() override;
  std::weak_ptr<AppController> weakController() override;

  // The one way to start, re-own or rebuild the local server; requests run
  // one after the other. `done` (may be empty) gets the port in use, or 0.
  void startWebServer(std::optional<std::string> email, std::int64_t port,
                      std::function<void(std::int64_t)> done = {}) override;
  void pinOwner(const std::string& email, ManagedServer& server) override;
  // A URL opened while the application runs (or starts): a start-server URL
  // starts or re-owns the server; a URL of another scheme goes to the
  // sign-in that waits for it, else it is dropped with one log line. With
  // `activation` (a URL that came with a launch), the main window comes
  // forward when the URL is taken.
  void handleGetURL(const std::string& url, const std::optional<Activation>& activation = std::nullopt);

  // The local server in use, or null.
  ManagedServer* localServer() const override;
  MainWindowHost* mainWindow() const override { return mainWindow_.get(); }
  // The updater, null before start-up made it (before the main window).
  Updater* updater() const { return updater_.get(); }
  UpdateCommands* updateCommands() const override { return updater_ ? updater_->commands() : nullptr; }
  bool launched() const { return launched_; }

 private:
  ServerOwnership& ownership();
  void notifyUpdateAvailable(const std::string& version);
  // Makes the updater (no check runs yet); its callbacks hold the delegate
  // weakly and reach the main window only once there is one.
  void makeUpdater();
  // The rest of start-up, once the main page's first load has ended:
  // desktop registration, the deferred start's work, the first update
  // check's schedule. Once; not after termination began.
  void finishStartUp(bool firstLoadEnded);
  // Another instance holds the lock: show it, hand it our URLs, and quit.
  void giveWayToRunningInstance();
  // A launch without a profile that carries only answers to sign-ins hands
  // them to every running instance, of any profile; answers whether it did
  // (then nothing else of the launch runs).
  bool handOverSignInAnswers();
  // A URL of another scheme than the application's own: the sign-in part
  // takes it (true) or drops it.
  bool handOverToSignIn(const std::string& url);
  // What this launch carries for the window it hands over to.
  Activation launchActivation() const;

  ShellParts parts_;
  const std::shared_ptr<const AppConfig> config_;
  std::vector<std::string> arguments_;
  std::function<void()> quitLoop_;

  std::unique_ptr<CrashHooks> crash_;
  std::unique_ptr<MainWindowHost> mainWindow_;
  std::unique_ptr<StatusArea> statusArea_;
  std::unique_ptr<InstanceBusService> instanceBus_;
  std::unique_ptr<ServerBuilder> serverBuilder_;
  std::unique_ptr<ServerOwnership> ownership_;
  std::unique_ptr<Updater> updater_;

  // A start-server URL that came before launching finished.
  ServerArgs launchArgs_;
  bool launched_ = false;
  bool startUpFinished_ = false;
  bool terminating_ = false;
  // This process took the single-instance lock (it owns the settings file).
  bool ownsInstance_ = false;
};

}  // namespace veltrix
