// Guards every road into the running application bringing its main window
// forward under a window manager with focus-stealing prevention: mutter, as
// the X11 window manager of an X server of the test's own. The user used
// another window last; then a second launch, a second launch with a
// start-server URL, a click on the page's notification, and the hot key each
// make the main window the active one. A bare request without the user's
// time (what the hand-off sent before) only marks the window: that shows the
// window manager really refuses what it should.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "gui/shell/app_process.h"
#include "gui/webview/gui_support.h"
#include "gui/webview/stand_in_notifications.h"
#include "support/test_support.h"

extern char** environ;

namespace veltrix::test {
namespace {

// A child in a process group of its own, ended with the group.
class GroupChild {
 public:
  GroupChild(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::filesystem::path& output) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~GroupChild() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    if (!waitFor([this] { return reaped(); }, std::chrono::seconds(10))) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;

  bool running() { return !reaped(); }

 private:
  bool reaped() {
    if (done_) return true;
    done_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return done_;
  }
  pid_t pid_ = -1;
  bool done_ = false;
};

// The first free display number from 90 on: no lock file of an X server.
int freeDisplayNumber() {
  for (int n = 90 + (getpid() % 50); n < 400; ++n) {
    if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      return n;
    }
  }
  return -1;
}

std::optional<std::string> missingProgram() {
  for (const char* program : {"Xvfb", "mutter", "xdotool", "xprop", "xmessage", "dbus-run-session"}) {
    if (run({"sh", "-c", std::string("command -v ") + program}).status != 0) return std::string(program);
  }
  return std::nullopt;
}

// Xvfb and mutter on it, with a session bus of mutter's own.
class MutterDisplay {
 public:
  explicit MutterDisplay(const std::filesystem::path& folder) {
    if (auto missing = missingProgram()) {
      unavailable = *missing + " is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    const int number = freeDisplayNumber();
    if (number < 0) {
      unavailable = "no free X display number";
      return;
    }
    name = ":" + std::to_string(number);
    xvfb_ = std::make_unique<GroupChild>(
        std::vector<std::string>{"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, folder / "xvfb.log");
    if (!waitFor([&] { return xprop({"-root", "_NET_NOTHING"}).status == 0 || !xvfb_->running(); },
                 std::chrono::seconds(30)) ||
        !xvfb_->running()) {
      unavailable = "Xvfb did not start: " + readFile(folder / "xvfb.log");
      return;
    }
    mutter_ = std::make_unique<GroupChild>(
        std::vector<std::string>{"dbus-run-session", "--", "mutter", "--x11", "--replace", "--sm-disable"},
        environment(), folder / "mutter.log");
    if (!waitFor([&] { return managed() || !mutter_->running(); }, std::chrono::seconds(60)) || !managed()) {
      unavailable = "mutter did not start as the window manager: " + readFile(folder / "mutter.log");
    }
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string text = *e;
      const auto equals = text.find('=');
      if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env["DISPLAY"] = name;
    env.erase("WAYLAND_DISPLAY");
    return env;
  }

  CommandResult xprop(std::vector<std::string> args) const {
    args.insert(args.begin(), {"xprop", "-display", name});
    return run(args);
  }
  CommandResult xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    const auto env = environment();
    return run(all, &env);
  }

  // A window id at the start of `text` in `base`; 0 where there is none
  // (the tools also print warnings, and a window may be gone meanwhile).
  static unsigned long windowNumber(const std::string& text, int base) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end != text.data() ? value : 0;
  }

  // The window _NET_ACTIVE_WINDOW names; 0 for none.
  unsigned long activeWindow() const {
    const auto out = xprop({"-root", "_NET_ACTIVE_WINDOW"}).output;
    const auto at = out.find("0x");
    return at == std::string::npos ? 0 : windowNumber(out.substr(at + 2), 16);
  }

  // The visible windows of process `pid`.
  std::vector<unsigned long> windowsOf(pid_t pid) const {
    std::vector<unsigned long> found;
    std::istringstream lines(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}).output);
    std::string line;
    while (std::getline(lines, line)) {
      if (const auto window = windowNumber(line, 10)) found.push_back(window);
    }
    return found;
  }

  std::string windowState(unsigned long window) const {
    return xprop({"-id", std::to_string(window), "_NET_WM_STATE"}).output;
  }

  std::optional<std::string> unavailable;
  std::string name;

 private:
  bool managed() const { return xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id") != std::string::npos; }

  std::unique_ptr<GroupChild> xvfb_;
  std::unique_ptr<GroupChild> mutter_;
};

class WindowForwardTest : public testing::Test {
 protected:
  WindowForwardTest() : home_(dir_.path() / "home"), display_(dir_.path()) {}

  void SetUp() override {
    if (display_.unavailable) GTEST_SKIP() << *display_.unavailable;
  }

  std::map<std::string, std::string> appEnvironment(const std::string& appUrl) const {
    return {{"DISPLAY", display_.name}, {"QUORVALE_APP_URL", appUrl}};
  }

  // The app's main window, once it is shown.
  unsigned long mainWindowOf(const AppProcess& app) {
    unsigned long window = 0;
    waitFor(
        [&] {
          const auto windows = display_.windowsOf(app.pid());
          window = windows.empty() ? 0 : windows.front();
          return window != 0;
        },
        std::chrono::seconds(60));
    return window;
  }

  // The user clicks into the main window, then opens another window and
  // works in it: that one is active, and its last use is newer than
  // anything the application saw.
  void useAnotherWindow(unsigned long main) {
    display_.xdotool({"mousemove", "--window", std::to_string(main), "60", "200", "click", "1"});
    other_ = std::make_unique<GroupChild>(std::vector<std::string>{"xmessage", "-geometry", "+600+300", "another window"},
                                          display_.environment(), dir_.path() / "xmessage.log");
    unsigned long other = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          const auto found = display_.xdotool({"search", "--onlyvisible", "--name", "xmessage"}).output;
          std::istringstream lines(found);
          std::string line;
          other = 0;
          while (other == 0 && std::getline(lines, line)) other = MutterDisplay::windowNumber(line, 10);
          return other != 0;
        },
        std::chrono::seconds(30)));
    display_.xdotool({"windowactivate", std::to_string(other)});
    display_.xdotool({"mousemove", "--window", std::to_string(other), "20", "10", "click", "1"});
    ASSERT_TRUE(waitFor([&] { return display_.activeWindow() == other; }, std::chrono::seconds(20)))
        << "the other window did not become active";
    ASSERT_NE(display_.activeWindow(), main);
  }

  ScopedTempDir dir_;
  AppHome home_;
  MutterDisplay display_;
  std::unique_ptr<GroupChild> other_;
};

TEST_F(WindowForwardTest, EveryRoadBringsTheWindowForward) {
  FixtureServer page;
  StandInNotifications service;
  const auto log = home_.logFile(std::nullopt);
  AppProcess app(home_, {"--no-crash-monitor"}, appEnvironment(page.url("/notify.html?auto")));
  const unsigned long main = mainWindowOf(app);
  ASSERT_NE(main, 0u) << readFile(log);
  // The status item and the hot key come once the first load has ended.
  ASSERT_TRUE(waitForLogLine(log, "Main page: first load ended", std::chrono::seconds(60))) << readFile(log);

  // A bare request: the window manager only marks the window.
  useAnotherWindow(main);
  ASSERT_EQ(run({"gdbus", "call", "--session", "--dest", "com.veltrix.desktop", "--object-path",
                 "/com/veltrix/desktop/Instance", "--method", "com.veltrix.desktop.Instance.ShowWindow"})
                .status,
            0);
  EXPECT_TRUE(waitFor([&] { return display_.windowState(main).find("DEMANDS_ATTENTION") != std::string::npos; },
                      std::chrono::seconds(20)))
      << "the window manager let a bare request through; the roads below prove nothing";

  struct Road {
    const char* name;
    std::function<void()> take;
  };
  const Road roads[] = {
      {"a second launch",
       [&] {
         AppProcess second(home_, {"--no-crash-monitor"}, {{"DISPLAY", display_.name}});
         EXPECT_EQ(second.waitForExit(), 0);
       }},
      {"a start-server link",
       [&] {
         AppProcess second(home_, {"--no-crash-monitor", "quorvaledesktop://startserver?port=" +
                                                              std::to_string(freeLoopbackPort())},
                           {{"DISPLAY", display_.name}});
         EXPECT_EQ(second.waitForExit(), 0);
       }},
      {"a click on the page's notification",
       [&] {
         ASSERT_TRUE(waitFor([&] { return !service.notifies().empty(); }, std::chrono::seconds(30)));
         service.send("click " + std::to_string(service.notifies()[0]["id"].get<int>()) + " -");
       }},
      {"the hot key, once it has hidden the window",
       [&] {
         display_.xdotool({"key", "super+ctrl+h"});
         ASSERT_TRUE(waitFor([&] { return display_.windowsOf(app.pid()).empty(); }, std::chrono::seconds(20)))
             << "the hot key did not hide the window";
         display_.xdotool({"mousemove", "--window", std::to_string(display_.activeWindow()), "20", "10", "click",
                           "1"});
         display_.xdotool({"key", "super+ctrl+h"});
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    useAnotherWindow(main);
    road.take();
    EXPECT_TRUE(waitFor([&] { return display_.activeWindow() == main; }, std::chrono::seconds(20)))
        << "active: " << display_.activeWindow() << ", main window: " << main;
    other_.reset();
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
}  // namespace veltrix::test
