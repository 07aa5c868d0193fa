/*
 * Runs weston or mutter as a child process in a runtime folder of its own and then points this
 * process's environment at it. The compositor's log does double duty: start() reads the XWayland
 * display number from it and quotes it when the compositor does not come up. enter() exports what
 * start() found, so it belongs after a successful start(). The destructor ends the child.
 */
#include "compositor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace veltrix::test {
namespace fs = std::filesystem;

NestedCompositor::~NestedCompositor() {
  // Zero means nothing was spawned; kill() with PID 0 would signal this process's whole group.
  if (pid_ == 0) return;
  kill(pid_, SIGTERM);
  // Up to 100 polls of 50 ms give the compositor about five seconds to end by itself.
  for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  g_spawn_close_pid(pid_);
}

std::string NestedCompositor::log() const {
  std::ifstream in(dir_.path() / "compositor.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool NestedCompositor::start(const std::string& name, std::string& error) {
  name_ = name;
  socket_ = "wayland-veltrix-" + std::to_string(getpid());
  fs::create_directories(runtimeFolder());
  // The XDG rules want a runtime folder that only its owner can enter.
  chmod(runtimeFolder().c_str(), 0700);
  const std::string logPath = (dir_.path() / "compositor.log").string();

  std::vector<std::string> argv;
  if (name == "weston") {
    argv = {"weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland", "--idle-time=0",
            "--socket=" + socket_, "--log=" + logPath};
  } else if (name == "mutter") {
    argv = {"mutter", "--wayland", "--nested", "--wayland-display", socket_};
  } else {
    error = "unknown compositor " + name;
    return false;
  }
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Inherited values are dropped so that the one added below is the only one; DISPLAY stays,
    // since the nested compositor opens its window there.
    if (text.starts_with("XDG_RUNTIME_DIR=") || text.starts_with("WAYLAND_DISPLAY=")) continue;
    env.push_back(text);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtimeFolder().string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  g_autoptr(GError) spawnError = nullptr;
  // Without DO_NOT_REAP_CHILD, GLib would detach the child and the destructor's waitpid() could
  // not wait for it.
  const bool spawned = g_spawn_async_with_fds(
      nullptr, args.data(), envp.data(), static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
      nullptr, nullptr, &pid_, -1, logFd, logFd, &spawnError);
  close(logFd);
  if (!spawned) {
    error = name + ": " + spawnError->message;
    return false;
  }

  // weston: "xserver listening on display :N"; mutter: "Using public X11
  // display :N".
  const std::regex announced(name == "weston" ? "xserver listening on display (:[0-9]+)"
                                              : "Using public X11 display (:[0-9]+)");
  const bool up = waitFor(
      [&] {
        std::smatch match;
        const std::string text = log();
        // Both signs are needed, as socket and XWayland may be ready at different times. "xserver
        // listening on display :1" yields ":1".
        if (!fs::exists(runtimeFolder() / socket_) || !std::regex_search(text, match, announced)) return false;
        xDisplay_ = match[1];
        return true;
      },
      std::chrono::seconds(60));
  if (!up) {
    error = name + " did not come up:\n" + log();
    return false;
  }
  if (name == "mutter") {
    // mutter keeps XWayland's cookie in a file of the runtime folder.
    for (const auto& entry : fs::directory_iterator(runtimeFolder())) {
      // Only the prefix of the name is fixed. For weston xAuthority_ stays empty, and enter() then
      // leaves XAUTHORITY alone.
      if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth")) xAuthority_ = entry.path();
    }
  }
  return true;
}

// A display connection that is already open does not move, so this must come before the toolkit
// connects.
void NestedCompositor::enter() const {
  setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtimeFolder().c_str(), 1);
  setenv("DISPLAY", xDisplay_.c_str(), 1);
  if (!xAuthority_.empty()) setenv("XAUTHORITY", xAuthority_.c_str(), 1);
}

}  // namespace veltrix::test
