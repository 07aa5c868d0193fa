#include "gui/support/file_managers.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "gui/clipboard/tool_process.h"
#include "gui/pagecmd/gui_environment.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;

const FileManager kFileManagers[] = {
    {"Thunar", {"thunar"}, " - Thunar", false},
    // A window of its own even when another one is open.
    {"Nautilus", {"nautilus", "--new-window"}, "", false},
    {"Nemo", {"nemo"}, "", false},
    // The desktop is not its to draw on the tests' display.
    {"Caja", {"caja", "--no-desktop"}, "", false},
    {"PCManFMQt", {"pcmanfm-qt"}, "", false},
    // With SUDO_USER set it says "Running Dolphin with sudo can cause
    // bugs..." and ends at once.
    {"Dolphin", {"dolphin", "--new-window"}, " — Dolphin", true},
};

// `text` as a POSIX extended regular expression that matches it alone
// (xdotool's --name takes one).
std::string regexQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return runTool(args).exitStatus == 0;
}

}  // namespace

std::span<const FileManager> fileManagers() { return kFileManagers; }

std::optional<std::string> unavailableReason(const FileManager& manager) {
  gchar* found = g_find_program_in_path(manager.command.front().c_str());
  if (found == nullptr) {
    return manager.command.front() + " is not installed here (scripts/install-deps.sh installs it)";
  }
  g_free(found);
  return std::nullopt;
}

OpenFileManager::OpenFileManager(const FileManager& manager, const fs::path& folder, Bus bus,
                                 std::chrono::milliseconds timeout)
    : folder_(folder) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  std::vector<std::string> argv;
  if (bus == Bus::Own) argv = {"dbus-run-session", "--"};
  argv.insert(argv.end(), manager.command.begin(), manager.command.end());
  argv.push_back(folder_.string());
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  if (manager.withoutSudoUser) env = g_environ_unsetenv(env, "SUDO_USER");
  // Qt managers would take a Wayland display that leaked into the test's
  // environment; the test's display is X.
  env = g_environ_setenv(env, "QT_QPA_PLATFORM", "xcb", TRUE);
  GPid pid = 0;
  GError* spawnError = nullptr;
  if (g_spawn_async(nullptr, args.data(), env,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    [](gpointer) { setsid(); }, nullptr, &pid, &spawnError)) {
    pid_ = pid;
  } else {
    error_ = std::string(manager.name) + " did not start: " + (spawnError ? spawnError->message : "?");
    g_clear_error(&spawnError);
  }
  g_strfreev(env);
  if (pid_ <= 0) return;

  // Some managers add their name to the title only now and then (Dolphin
  // does for some windows and not for others).
  const std::string title = "^" + regexQuoted(folder_.filename().string()) + "(" +
                            regexQuoted(manager.titleSuffix) + ")?$";
  std::string found;
  int status = 0;
  bool ended = false;
  pumpUntil(
      [&] {
        found = runTool({"xdotool", "search", "--onlyvisible", "--name", title}).out;
        if (!found.empty()) return true;
        // A second instance hands the folder to the first and ends; only an
        // end before any window shows is worth stopping for.
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        return ended;
      },
      timeout);
  if (ended) {
    pid_ = -1;
    // Its window may have come from an instance it handed the folder to.
    found = runTool({"xdotool", "search", "--onlyvisible", "--name", title}).out;
  }
  if (found.empty()) {
    error_ = std::string(manager.name) + ": no window titled " + title +
             (ended ? " (the program ended with status " + std::to_string(status) + ")" : " in time");
    return;
  }
  window_ = found.substr(0, found.find('\n'));
}

OpenFileManager::~OpenFileManager() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  int status = 0;
  if (!pumpUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // What it started in its session and left behind.
  kill(-pid_, SIGKILL);
}

bool OpenFileManager::place(int x, int y, int width, int height) {
  return ready() && xdo({"windowsize", "--sync", window_, std::to_string(width), std::to_string(height)}) &&
         xdo({"windowmove", "--sync", window_, std::to_string(x), std::to_string(y)});
}

std::optional<OpenFileManager::Point> OpenFileManager::emptySpot() const {
  if (!ready()) return std::nullopt;
  const std::string shell = runTool({"xdotool", "getwindowgeometry", "--shell", window_}).out;
  auto value = [&](const std::string& name) -> std::optional<int> {
    const auto at = shell.find(name + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(shell.c_str() + at + name.size() + 1);
  };
  const auto x = value("X"), y = value("Y"), width = value("WIDTH"), height = value("HEIGHT");
  if (!x || !y || !width || !height) return std::nullopt;
  return Point{*x + *width * 65 / 100, *y + *height * 70 / 100};
}

bool OpenFileManager::click(Point at) {
  return xdo({"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y)}) && xdo({"click", "1"});
}

bool OpenFileManager::activate() { return ready() && xdo({"windowactivate", "--sync", window_}); }

bool OpenFileManager::key(const std::string& keys) {
  std::vector<std::string> args{"key", "--clearmodifiers", "--delay", "300"};
  for (std::size_t at = 0; at < keys.size();) {
    const auto end = std::min(keys.find(' ', at), keys.size());
    if (end > at) args.push_back(keys.substr(at, end - at));
    at = end + 1;
  }
  return xdo(std::move(args));
}

bool OpenFileManager::keyUntil(const std::string& keys, const std::function<bool()>& condition,
                               std::chrono::milliseconds each, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (!key(keys)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (pumpUntil(condition, std::min(each, std::max(left, std::chrono::milliseconds(0))))) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

}  // namespace veltrix::test
