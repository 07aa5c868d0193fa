/*
 * Runs a Python script as a child process and talks with it in lines over two pipes, one for
 * commands and one for answers. The constructor waits for "ready" and send() for "ok", and both
 * throw on another answer. quit() ends the talk, closes the pipes and reaps the child, and the
 * destructor calls it too.
 */
#include "gui/appearance/stand_in_portal.h"

#include <glib.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <stdexcept>

namespace veltrix::test {

StandInPortal::StandInPortal(std::vector<std::string> options) {
  std::vector<std::string> args{"/usr/bin/python3", std::string(VELTRIX_TESTS_DIR) + "/gui/appearance/stand_in_portal.py"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // These point into the strings of args, which must not change until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  // Without the do-not-reap flag GLib would leave no child for quit() to wait for.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                &in_, &out_, nullptr, &error)) {
    throw std::runtime_error(std::string("cannot start the stand-in portal: ") + error->message);
  }
  if (const auto line = readLine(); line != "ready") {
    throw std::runtime_error("the stand-in portal did not start: " + line);
  }
}

StandInPortal::~StandInPortal() {
  try {
    quit();
  } catch (...) {
  }
}

// The pipe's end also ends a line, so a child that died gives "" or a fragment, which matches
// neither "ready" nor "ok".
std::string StandInPortal::readLine() {
  std::string line;
  char c = 0;
  while (read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void StandInPortal::send(const std::string& command) {
  const std::string line = command + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("the stand-in portal is gone");
  }
  if (const auto answer = readLine(); answer != "ok") {
    throw std::runtime_error("the stand-in portal failed at '" + command + "': " + answer);
  }
}

void StandInPortal::quit() {
  // Makes a second call harmless, as when the destructor follows an explicit quit().
  if (pid_ <= 0) return;
  // Said, not only by the end of its input: a process started meanwhile (a
  // web process) may hold the other end of the pipe open.
  static constexpr char kQuit[] = "quit\n";
  if (write(in_, kQuit, sizeof kQuit - 1) != static_cast<ssize_t>(sizeof kQuit - 1)) kill(pid_, SIGTERM);
  close(in_);
  close(out_);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace veltrix::test
