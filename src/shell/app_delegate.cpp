#include "shell/app_delegate.h"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/app_config.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/process_clock.h"
#include "shell/deferred_start.h"
#include "shell/single_instance.h"
#include "shell/single_instance_bus.h"
#include "shell/termination.h"
#include "appcore/user_settings.h"

namespace veltrix {
namespace {

constexpr auto kServerStopBound = std::chrono::seconds(3);
constexpr double kFirstUpdateCheckSeconds = 15;

}  // namespace

AppDelegate::AppDelegate(ShellParts parts, std::vector<std::string> arguments, std::function<void()> quitLoop)
    : parts_(std::move(parts)),
      config_(parts_.config ? parts_.config : std::make_shared<const AppConfig>()),
      arguments_(std::move(arguments)),
      quitLoop_(std::move(quitLoop)) {
  if (!parts_.identity) throw std::invalid_argument("AppDelegate: the parts name no process identity");
  if (!parts_.settings) {
    // No source of the parts' own: the identity's file, on first use.
    parts_.settings = [loaded = std::make_shared<std::optional<UserSettings>>(),
                       identity = parts_.identity]() -> UserSettings& {
      if (!*loaded) *loaded = UserSettings::loadForProcess(*identity);
      return **loaded;
    };
  }
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::didFinishLaunching() {
  // A quit request that came before the first loop iteration wins.
  if (terminating_) return;

  // The log goes to the data folder at the user's level; this first use of
  // the settings loads them.
  const ProcessIdentity& identity = *parts_.identity;
  Log().setLogPath(identity.userDataFolder());
  Log().setLevel(parts_.settings().logLevel);

  const AppConfig& config = *config_;
  Log().info("Application starting, version " + Globals::appVersion() + " (" +
             std::string(Globals::architecture()) + ")");
  Log().info("App URL " + config.appUrl + ", from " + config.appUrlSource);
  if (const auto& profile = identity.profile) {
    Log().info("Profile '" + *profile + "' active — user data at " + identity.userDataFolder().string());
  }

  if (const auto& tree = identity.installTree) {
    Log().info("Resources at " + tree->resourceFolder().string());
  } else {
    Log().warning("Running without resources or page bridge: " + identity.installTreeProblem);
  }

  if (handOverSignInAnswers()) {
    requestTermination();
    return;
  }
  if (parts_.instance && !parts_.instance->acquireLock()) {
    giveWayToRunningInstance();
    return;
  }
  ownsInstance_ = true;
  // A folder that cannot be written is said before anything goes missing
  // in it unseen.
  if (parts_.checkFolders) parts_.checkFolders();

  if (parts_.crash) crash_ = parts_.crash();
  if (crash_) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    crash_->startMonitor([weak] {
      if (auto self = weak.lock()) self->requestTermination();
    });
    if (auto folder = crash_->restartedAfter()) Log().warning("Restarted after a failure; report: " + *folder);
    crash_->runCrashTestIfRequested();
  }

  // The page's update commands reach this same updater through
  // updateCommands(): it exists before the main window loads the page. Its
  // first check is scheduled once the page's first load has ended.
  makeUpdater();

  if (parts_.mainWindow) mainWindow_ = parts_.mainWindow(static_cast<AppController&>(*this));
  if (mainWindow_) mainWindow_->setUp();

  // A second launch reaches us on the session bus: it asks for the window and
  // hands over its start-server URLs.
  {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    instanceBus_ = std::make_unique<InstanceBusService>(
        instanceBusName(identity.profile),
        InstanceBusService::Handlers{
            .showWindow =
                [weak](const Activation& activation) {
                  if (auto self = weak.lock()) self->bringMainWindowForward(activation);
                },
            .openUrl =
                [weak](const std::string& url, const std::optional<Activation>& activation) {
                  if (auto self = weak.lock()) self->handleGetURL(url, activation);
                }});
    instanceBus_->publish();
  }

  if (parts_.startClipboardObserver) parts_.startClipboardObserver();

  const ServerArgs settled = launchArgs_.email ? launchArgs_ : commandLineServerArgs(arguments_);
  launched_ = true;
  // A browser's return that starts the application answers no sign-in of
  // this process.
  for (std::size_t i = 1; i < arguments_.size(); ++i) {
    const auto scheme = launchUrlScheme(arguments_[i]);
    if (scheme && *scheme != kStartServerScheme) handOverToSignIn(arguments_[i]);
  }
  std::optional<std::string> owner;
  if (isValidOwnerAddress(settled.email)) owner = settled.email;
  startWebServer(std::move(owner), settled.port);

  // The server's port, its certificate and the page are start-up's critical
  // path; everything else (the status item too) waits until the page's first
  // load has ended, or at most `startUpWait` when the page hangs, so that a
  // hidden window is never left without its status item.
  if (mainWindow_) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainWindow_->whenFirstLoadEnds([weak] {
      if (auto self = weak.lock()) self->finishStartUp(true);
    });
    postToMainAfter(parts_.startUpWait, [weak] {
      if (auto self = weak.lock()) self->finishStartUp(false);
    });
  } else {
    finishStartUp(false);
  }
}

void AppDelegate::finishStartUp(bool firstLoadEnded) {
  if (startUpFinished_ || terminating_) return;
  startUpFinished_ = true;
  if (mainWindow_ && !firstLoadEnded) {
    Log().warning("Main page: first load still under way after " + std::to_string(parts_.startUpWait.count()) +
                  " ms; start-up goes on without it");
  } else if (mainWindow_) {
    const auto since = timeSinceProcessStart();
    Log().info("Main page: first load ended" +
               (since ? ", " + std::to_string(since->count()) + " ms after the process started" : std::string()));
  }
  if (parts_.statusArea) statusArea_ = parts_.statusArea(static_cast<AppController&>(*this));
  if (parts_.registerWithDesktop) parts_.registerWithDesktop();
  if (parts_.afterFirstPageLoad) parts_.afterFirstPageLoad();
  if (updater_) updater_->scheduleCheck(kFirstUpdateCheckSeconds);
}

void AppDelegate::makeUpdater() {
  if (!parts_.updater) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  updater_ = parts_.updater(
      [weak](const std::string& version) {
        postToMain([weak, version] {
          if (auto self = weak.lock()) self->notifyUpdateAvailable(version);
        });
      },
      [weak](std::function<void(std::optional<std::string>)> answer) {
        auto self = weak.lock();
        if (!self || !self->mainWindow_) {
          answer(std::nullopt);
          return;
        }
        self->mainWindow_->evaluateString("__do__getDesktopUpdateUrl()", std::move(answer));
      });
}

void AppDelegate::giveWayToRunningInstance() {
  Log().info("Another instance is running");
  // Start-server URLs and a browser's return to a sign-in alike: the running
  // instance sorts them as it sorts its own.
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < arguments_.size(); ++i) {
    if (launchUrlScheme(arguments_[i])) urls.push_back(arguments_[i]);
  }
  // The running instance brings its own window forward when asked; it has
  // the user's event time, which a window manager wants before it moves
  // focus to another process.
  forwardToRunningInstance(instanceBusName(parts_.identity->profile), urls, launchActivation());
  requestTermination();
}

bool AppDelegate::handOverSignInAnswers() {
  // The desktop starts the program for a sign-in's scheme without a profile,
  // whichever profile's instance waits for the answer; the state it carries
  // lets only that instance's sign-in take it.
  if (parts_.identity->profile) return false;
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < arguments_.size(); ++i) {
    const auto scheme = launchUrlScheme(arguments_[i]);
    if (!scheme || *scheme == kStartServerScheme) return false;
    urls.push_back(arguments_[i]);
  }
  if (urls.empty()) return false;
  const auto instances = runningInstanceBusNames();
  if (instances.empty()) return false;
  Log().info("A sign-in's answer goes to the running instances (" + std::to_string(instances.size()) + ")");
  handToInstances(instances, urls, launchActivation());
  return true;
}

void AppDelegate::requestTermination() {
  if (terminating_) return;
  terminating_ = true;
  if (crash_) crash_->markExiting();
  if (quitLoop_) quitLoop_();
}

bool AppDelegate::willTerminate() {
  if (parts_.cancelSignIn) parts_.cancelSignIn();

  // Start-up's later work begins nothing more from here (a server start that
  // the stop below follows hands it nothing either), and what runs is asked
  // to end; it ends alongside the server's stop, within the same bound.
  if (parts_.deferred) parts_.deferred->stop();
  const auto deadline = std::chrono::steady_clock::now() + kServerStopBound;
  bool stoppedInTime = true;
  if (ownership_) {
    for (auto& server : ownership_->releaseForShutdown()) {
      stoppedInTime = stopServerWithin(std::move(server), deadline) && stoppedInTime;
    }
  }
  if (parts_.deferred && !parts_.deferred->waitUntilStopped(deadline)) {
    Log().warning("After-start work still runs at exit; it ends with the process");
    stoppedInTime = false;
  }

  instanceBus_.reset();

  // Only the instance that holds the lock saves: the file of a running
  // instance is newer than what a refused launch read.
  if (ownsInstance_) parts_.settings().save();

  if (parts_.instance) parts_.instance->releaseLock();
  Log().info("Application exiting");
  return stoppedInTime;
}

std::weak_ptr<AppController> AppDelegate::weakController() { return shared_from_this(); }

void AppDelegate::showMainWindow() {
  if (mainWindow_) mainWindow_->showMainWindow();
}

void AppDelegate::bringMainWindowForward(const Activation& activation) {
  if (mainWindow_) mainWindow_->bringForward(activation);
}

Activation AppDelegate::launchActivation() const {
  return parts_.launchActivation ? parts_.launchActivation() : Activation{};
}

void AppDelegate::hideMainWindow() {
  if (mainWindow_) mainWindow_->hideMainWindow();
}

ServerOwnership& AppDelegate::ownership() {
  if (!ownership_) {
    if (parts_.serverBuilder) serverBuilder_ = parts_.serverBuilder(static_cast<AppController&>(*this));
    const AppConfig& config = *config_;
    ownership_ = std::make_unique<ServerOwnership>(ServerOwnership::Options{
        .builder = serverBuilder_.get(),
        .configuredPort = config.ipcPort,
        .origin = config.appUrl,
        .savedPort = [settings = parts_.settings] { return settings().ipcPort; },
        .rememberPort =
            [settings = parts_.settings](std::int64_t port) {
              settings().ipcPort = port;
              settings().save();
            },
        .post = [](std::function<void()> work) { postToMain(std::move(work)); },
    });
  }
  return *ownership_;
}

void AppDelegate::startWebServer(std::optional<std::string> email, std::int64_t port,
                                 std::function<void(std::int64_t)> done) {
  ownership().startWebServer(std::move(email), port, [done = std::move(done)](std::int64_t inUse) {
    if (done) done(inUse);
  });
}

void AppDelegate::pinOwner(const std::string& email, ManagedServer& server) { ownership().pinOwner(email, server); }

void AppDelegate::handleGetURL(const std::string& url, const std::optional<Activation>& activation) {
  const auto scheme = launchUrlScheme(url);
  if (!scheme) return;
  if (*scheme != kStartServerScheme) {
    // Only the instance whose sign-in took the answer comes forward.
    if (handOverToSignIn(url) && activation) bringMainWindowForward(*activation);
    return;
  }
  auto args = serverArgsFromUrl(url);
  if (!args) return;
  if (activation) bringMainWindowForward(*activation);
  if (!launched_) {
    launchArgs_ = std::move(*args);
    return;
  }
  startWebServer(std::move(args->email), args->port);
}

bool AppDelegate::handOverToSignIn(const std::string& url) {
  return parts_.acceptSignInRedirect && parts_.acceptSignInRedirect(url);
}

ManagedServer* AppDelegate::localServer() const { return ownership_ ? ownership_->server() : nullptr; }

void AppDelegate::notifyUpdateAvailable(const std::string& version) {
  if (!mainWindow_) return;
  std::string message;
  try {
    message = nlohmann::json{{"type", "updateAvailable"}, {"version", version}}.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // not UTF-8: nothing is sent
  }
  mainWindow_->deliverWebMessage(message);
}

}  // namespace veltrix
