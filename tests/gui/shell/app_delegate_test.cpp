#include "shell/app_delegate.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pagecmd/page_app.h"
#include "pagecmd/page_services.h"
#include "support/test_identity.h"
#include "shell/deferred_start.h"
#include "shell/single_instance.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "windows/main_page_bridge_gtk.h"

namespace veltrix {
namespace {

using test::ScopedTempDir;

// The page may ask for the pending update as soon as the main window has
// loaded it: the updater its commands reach must exist by then, and be the
// one whose checks start-up schedules, not a second one.

class RecordingCommands : public UpdateCommands {
 public:
  std::string pendingVersion() override { return "9.9.9.9"; }
  void applyUpdate(std::function<void(ApplyResult)> done) override { done(ApplyResult::applyFailed); }
};

class RecordingUpdater : public Updater {
 public:
  void scheduleCheck(double seconds) override { scheduled.push_back(seconds); }
  UpdateCommands* commands() override { return &commands_; }

  std::vector<double> scheduled;

 private:
  RecordingCommands commands_;
};

// What the page's update commands found while the main window set up.
struct PageView {
  bool setUp = false;
  UpdateCommands* updater = nullptr;
  std::string pendingVersion;
};

class PageAskingWindow : public MainWindowHost {
 public:
  PageAskingWindow(AppController& app, PageView& view) : app_(app.weakController()), view_(view) {}
  void setUp() override {
    view_.setUp = true;
    auto page = makeDelegatePageApp(app_, {});
    view_.updater = page->updater();
    if (view_.updater != nullptr) view_.pendingVersion = view_.updater->pendingVersion();
  }
  void showMainWindow() override {}
  void hideMainWindow() override {}
  bool isMainWindowVisible() const override { return true; }
  void deliverWebMessage(const std::string&) override {}
  void evaluateString(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }

 private:
  std::weak_ptr<AppController> app_;
  PageView& view_;
};

// The user's folders of one start-up, in a folder of the test's own.
struct ScopedUserFolders {
  ScopedTempDir dir;
  std::shared_ptr<const ProcessIdentity> identity =
      std::make_shared<const ProcessIdentity>(test::identityUnder(dir.path()));
};

TEST(AppDelegateStartUp, PageReachesTheScheduledUpdaterFromItsFirstLoad) {
  ScopedUserFolders folders;

  PageView view;
  RecordingUpdater* made = nullptr;
  ShellParts parts;
  parts.identity = folders.identity;
  parts.mainWindow = [&view](AppController& app) { return std::make_unique<PageAskingWindow>(app, view); };
  parts.updater = [&made](auto, auto) {
    auto updater = std::make_unique<RecordingUpdater>();
    made = updater.get();
    return updater;
  };

  auto delegate = std::make_shared<AppDelegate>(std::move(parts), std::vector<std::string>{"new-veltrix"}, [] {});
  delegate->didFinishLaunching();

  ASSERT_TRUE(view.setUp);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(view.updater, made->commands());
  EXPECT_EQ(view.pendingVersion, "9.9.9.9");
  EXPECT_EQ(delegate->updater(), made);
  EXPECT_EQ(made->scheduled, std::vector<double>{15});
  delegate->willTerminate();
}

// A window whose first load ends when the test says so.
class HeldLoadWindow : public PageAskingWindow {
 public:
  using PageAskingWindow::PageAskingWindow;
  void whenFirstLoadEnds(std::function<void()> done) override { waiting.push_back(std::move(done)); }
  std::vector<std::function<void()>> waiting;
};

class CountedStatusArea : public StatusArea {};

// A start-up whose main window holds its first load and whose status items
// are counted.
struct HeldStartUp {
  PageView view;
  HeldLoadWindow* window = nullptr;
  int statusItems = 0;

  void plugInto(ShellParts& parts) {
    parts.mainWindow = [this](AppController& app) {
      auto made = std::make_unique<HeldLoadWindow>(app, view);
      window = made.get();
      return made;
    };
    parts.statusArea = [this](AppController&) {
      ++statusItems;
      return std::make_unique<CountedStatusArea>();
    };
  }
};

// Start-up's critical path is the server and the page: the status item,
// desktop registration, the deferred start (trust stores, challenge keys) and
// the update schedule wait until the main page's first load has ended, and
// then run once.
TEST(AppDelegateStartUp, WhatThePageDoesNotNeedWaitsForItsFirstLoad) {
  ScopedUserFolders folders;

  HeldStartUp held;
  RecordingUpdater* made = nullptr;
  int registered = 0;
  int deferred = 0;
  ShellParts parts;
  parts.identity = folders.identity;
  held.plugInto(parts);
  HeldLoadWindow*& window = held.window;
  int& statusItems = held.statusItems;
  parts.updater = [&made](auto, auto) {
    auto updater = std::make_unique<RecordingUpdater>();
    made = updater.get();
    return updater;
  };
  parts.registerWithDesktop = [&registered] { ++registered; };
  parts.afterFirstPageLoad = [&deferred] { ++deferred; };

  auto delegate = std::make_shared<AppDelegate>(std::move(parts), std::vector<std::string>{"new-veltrix"}, [] {});
  delegate->didFinishLaunching();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(window->waiting.size(), 1u);
  EXPECT_EQ(statusItems, 0);
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(deferred, 0);
  EXPECT_TRUE(made->scheduled.empty());

  window->waiting[0]();
  window->waiting[0]();
  EXPECT_EQ(statusItems, 1);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(deferred, 1);
  EXPECT_EQ(made->scheduled, std::vector<double>{15});
  delegate->willTerminate();
}

// A first load that never ends (a server that accepts and says nothing) must
// not leave a window started hidden at login without its status item, nor
// the certificate untrusted and updates never checked: start-up goes on after
// its wait, once, and the late end of the load changes nothing.
TEST(AppDelegateStartUp, APageThatHangsDoesNotHoldStartUpBackPastItsWait) {
  ScopedUserFolders folders;

  HeldStartUp held;
  int deferred = 0;
  ShellParts parts;
  parts.identity = folders.identity;
  held.plugInto(parts);
  HeldLoadWindow*& window = held.window;
  int& statusItems = held.statusItems;
  parts.afterFirstPageLoad = [&deferred] { ++deferred; };
  parts.startUpWait = std::chrono::milliseconds(50);

  auto delegate = std::make_shared<AppDelegate>(std::move(parts), std::vector<std::string>{"new-veltrix"}, [] {});
  delegate->didFinishLaunching();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(statusItems, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (statusItems == 0 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(statusItems, 1);
  EXPECT_EQ(deferred, 1);

  window->waiting[0]();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(statusItems, 1);
  EXPECT_EQ(deferred, 1);
  delegate->willTerminate();
}

// Start-up's later work may still run when the application is ended (the
// trust stores' programs take seconds). The exit line must be the log's
// last: the work under way is told to stop and ends before it, the work
// queued behind it, and any handed in during termination, never begins.
TEST(AppDelegateTermination, StartUpsLaterWorkEndsBeforeTheExitLine) {
  ScopedUserFolders folders;

  HeldStartUp held;
  auto deferred = std::make_shared<DeferredStart>();
  ShellParts parts;
  parts.identity = folders.identity;
  held.plugInto(parts);
  parts.deferred = deferred;
  parts.afterFirstPageLoad = [deferred] { deferred->open(); };

  std::mutex mutex;
  std::condition_variable changed;
  bool underWay = false;
  deferred->run([&](const std::stop_token& stop) {
    {
      std::lock_guard lock(mutex);
      underWay = true;
    }
    changed.notify_all();
    // A step at a time, as the trust stores' work goes.
    while (!stop.stop_requested()) std::this_thread::yield();
    Log().info("Later work: the step under way ended");
  });
  deferred->run([](const std::stop_token&) { Log().info("Later work: the next step began"); });

  test::ScopedLogLines log;
  auto delegate = std::make_shared<AppDelegate>(std::move(parts), std::vector<std::string>{"new-veltrix"}, [] {});
  delegate->didFinishLaunching();
  ASSERT_NE(held.window, nullptr);
  held.window->waiting[0]();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return underWay; }));
  }

  delegate->requestTermination();
  EXPECT_TRUE(delegate->willTerminate());
  deferred->run([](const std::stop_token&) { Log().info("Later work: handed in after the exit"); });
  delegate.reset();
  deferred.reset();  // joins the thread: anything it still ran has logged
  Log().flush();

  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Application exiting");
  EXPECT_TRUE(log.hasLine("Later work: the step under way ended"));
  EXPECT_FALSE(log.contains("Later work: the next step began"));
  EXPECT_FALSE(log.contains("Later work: handed in after the exit"));
}

// Every URL the application is handed, at launch or later by a second
// launch, goes where its scheme says: start-server URLs to the server, any
// other scheme (a browser's return to a sign-in, or whatever another local
// process opens) to the sign-in broker, which alone judges it; no other text
// reaches either.
TEST(AppDelegateUrls, AURLGoesWhereItsSchemeSays) {
  ScopedUserFolders folders;

  std::vector<std::string> toSignIn;
  ShellParts parts;
  parts.identity = folders.identity;
  parts.acceptSignInRedirect = [&toSignIn](const std::string& url) {
    toSignIn.push_back(url);
    return false;
  };
  auto delegate = std::make_shared<AppDelegate>(
      std::move(parts),
      std::vector<std::string>{"new-veltrix", "--port=1", "msalc1://auth?code=c&state=s", "/tmp/x:y",
                               "quorvaledesktop://startserver?port=2"},
      [] {});
  delegate->didFinishLaunching();
  // The redirect that started the application answers no sign-in of it.
  EXPECT_EQ(toSignIn, std::vector<std::string>{"msalc1://auth?code=c&state=s"});

  static const struct {
    const char* url;
    bool toSignIn;
  } kCases[] = {
      {"msalc1://auth?code=c&state=s", true},
      {"MSALC1://auth?code=c&state=s", true},
      {"http://127.0.0.1/?code=c&state=s", true},
      {"quorvaledesktop://startserver?port=3", false},
      {"QuorvaleDesktop://elsewhere?code=c", false},
      {"--email=a@b.c", false},
      {"no scheme", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    toSignIn.clear();
    delegate->handleGetURL(c.url);
    EXPECT_EQ(toSignIn, c.toSignIn ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
  delegate->willTerminate();
}

// The running instance holds its lock from launch until it terminates, and
// leaves no lock file behind for the next start to read.
TEST(AppDelegateStartUp, HoldsTheSingleInstanceLockFromLaunchToTermination) {
  ScopedUserFolders folders;

  PageView view;
  ShellParts parts;
  parts.identity = folders.identity;
  parts.mainWindow = [&view](AppController& app) { return std::make_unique<PageAskingWindow>(app, view); };
  auto instance = std::make_shared<SingleInstance>(folders.dir.path() / "run", std::nullopt);
  parts.instance = instance;

  auto delegate = std::make_shared<AppDelegate>(std::move(parts), std::vector<std::string>{"new-veltrix"}, [] {});
  delegate->didFinishLaunching();
  ASSERT_TRUE(view.setUp);
  EXPECT_GE(instance->lockFileDescriptor(), 0);
  EXPECT_EQ(instance->readPidFromLockFile(), static_cast<std::int32_t>(::getpid()));

  delegate->willTerminate();
  EXPECT_EQ(instance->lockFileDescriptor(), -1);
  EXPECT_FALSE(std::filesystem::exists(*instance->lockFilePath()));
}

}  // namespace
}  // namespace veltrix
