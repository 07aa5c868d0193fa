/*
 * Runs a Python script as a child process and talks to it over two pipes, one answer line for each
 * command sent. The calls it records come back by another way, a temporary log file that is read
 * afresh on each query. The constructor returns only once the script has said "ready", and the
 * destructor ends the child before removing the log.
 */
#include "stand_in_notifications.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace veltrix::test {

StandInNotifications::StandInNotifications() {
  char pattern[] = "/tmp/stand-in-notifications-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("no log file for the stand-in notification service");
  close(fd);
  logPath_ = pattern;
  // The system's python: it has python3-dbus.
  std::vector<std::string> args{"/usr/bin/python3", std::string(VELTRIX_TESTS_DIR) + "/gui/webview/stand_in_notifications.py",
                                logPath_};
  // These pointers reach into the strings of `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  // Without DO_NOT_REAP_CHILD, GLib would not leave the child for the destructor's waitpid.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                &in_, &out_, nullptr, &error)) {
    throw std::runtime_error(std::string("cannot start the stand-in notification service: ") + error->message);
  }
  if (const auto line = readLine(); line != "ready") {
    throw std::runtime_error("the stand-in notification service did not start: " + line);
  }
}

StandInNotifications::~StandInNotifications() {
  // Said, not only by the end of its input: a process started meanwhile may
  // hold the other end of the pipe open.
  static constexpr char kQuit[] = "quit\n";
  if (write(in_, kQuit, sizeof kQuit - 1) != static_cast<ssize_t>(sizeof kQuit - 1)) kill(pid_, SIGTERM);
  close(in_);
  close(out_);
  waitpid(pid_, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove(logPath_, ignored);
}

// Reads a byte at a time so that nothing after the newline is swallowed. End of input also ends
// the line, so a child that died yields an empty string.
std::string StandInNotifications::readLine() {
  std::string line;
  char c = 0;
  while (read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void StandInNotifications::send(const std::string& command) {
  const std::string line = command + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("the stand-in notification service is gone");
  }
  if (const auto answer = readLine(); answer != "ok") {
    throw std::runtime_error("the stand-in notification service failed at '" + command + "': " + answer);
  }
}

std::vector<nlohmann::json> StandInNotifications::calls() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(logPath_);
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written is taken on the next look.
    if (line.empty() || line.back() != '}') continue;
    // With exceptions off, a torn line such as {"hints":{} passes the check above but becomes a
    // discarded value, which notifies() drops through is_object().
    entries.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return entries;
}

std::vector<nlohmann::json> StandInNotifications::notifies() const {
  std::vector<nlohmann::json> found;
  for (auto& call : calls()) {
    if (call.is_object() && call["call"] == "Notify") found.push_back(call);
  }
  return found;
}

}  // namespace veltrix::test
