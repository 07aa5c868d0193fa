#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcore/app_controller.h"
#include "appcore/graphics_mode.h"
#include "appcore/managed_server.h"
#include "pagecmd/page_services.h"
#include "foundation/app_config.h"
#include "foundation/process_identity.h"
#include "shell/crash_hooks.h"
#include "shell/update_hooks.h"

namespace veltrix {

class DeferredStart;
class SingleInstance;
class UserSettings;

// The collaborators the delegate builds at start-up, each behind its own
// seam so that the subsystem behind it can be plugged in on its own.
struct ShellParts {
  // Who this process is and where its files are: the log's folder, the
  // single-instance lock and bus name, the start-up log's lines. Required.
  std::shared_ptr<const ProcessIdentity> identity;
  // The user's settings of this process, loaded on first use; the same
  // object at every call. Without it the delegate loads the file itself.
  std::function<UserSettings&()> settings;
  // The process's configuration; the built-in defaults when none.
  std::shared_ptr<const AppConfig> config;
  // This process's single-instance lock (the per-user temporary folder and
  // the active profile); taken at launch and dropped at termination. None:
  // the delegate runs unlocked.
  std::shared_ptr<SingleInstance> instance;
  std::function<std::unique_ptr<CrashHooks>()> crash;
  std::function<std::unique_ptr<MainWindowHost>(AppController&)> mainWindow;
  std::function<std::unique_ptr<StatusArea>(AppController&)> statusArea;
  // Builds the local server with every endpoint registered; its dialogs
  // stand over the application's main window.
  std::function<std::unique_ptr<ServerBuilder>(AppController&)> serverBuilder;
  // Checks, once the instance is ours, that the data folder and the
  // large-file temporary folder can be written, and says plainly which
  // cannot and why (standard error, the log, a desktop notice). None: no
  // check.
  std::function<void()> checkFolders;
  // Starts the clipboard change observer (a second call does nothing).
  std::function<void()> startClipboardObserver;
  // Makes the desktop start the executable that runs for the application's
  // URL scheme (and at login, when that is switched on).
  std::function<void()> registerWithDesktop;
  // Starts what start-up leaves until the main page's first load has ended,
  // off the main thread: trusting the server's certificate in the user's
  // browsers and the first fill of the challenge keys; and, on the main
  // thread after it returns, spell checking. Once.
  std::function<void()> afterFirstPageLoad;
  // The work start-up leaves until the main page's first load has ended
  // (afterFirstPageLoad opens it); termination stops it before the exit is
  // logged. None: nothing to stop.
  std::shared_ptr<DeferredStart> deferred;
  // How long start-up waits for the main page's first load before it goes on
  // without it (a page that hangs must not leave a hidden window without its
  // status item).
  std::chrono::milliseconds startUpWait{std::chrono::seconds(10)};
  // Cancels an open sign-in sheet, if any.
  std::function<void()> cancelSignIn;
  // Gives a URL of another scheme than the application's own, opened while
  // it runs (a browser's return to a sign-in's redirect URI), to the sign-in
  // that waits for it. Answers whether one took it; a URL nobody takes has
  // been dropped with one log line that holds nothing of it.
  std::function<bool(const std::string& url)> acceptSignInRedirect;
  // What this launch hands the running instance to bring its window forward
  // with: the token the desktop started it with, and the X server's time
  // now. Asked only by a launch that gives way. None: a plain request.
  std::function<Activation()> launchActivation;
  // `onUpdateAvailable` may be called from any thread with the new version
  // (empty: the offer is withdrawn); `queryProvisionedUrl` asks the page for
  // its feed address and answers on the main thread.
  std::function<std::unique_ptr<Updater>(
      std::function<void(const std::string& version)> onUpdateAvailable,
      std::function<void(std::function<void(std::optional<std::string>)>)> queryProvisionedUrl)>
      updater;
};

// The parts of this build, for the process `identity` describes, whose
// WebKit draws as `graphics` chose at start (under `webkitVersion`, which an
// early failure's mark records). `beforeMainWindowShows` (may be empty) runs
// once the main window's first load has been asked for, before the window
// first shows.
ShellParts defaultShellParts(std::shared_ptr<const ProcessIdentity> identity, GraphicsChoice graphics = {},
                             std::string webkitVersion = {}, std::function<void()> beforeMainWindowShows = {});

}  // namespace veltrix
