#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/windows/gui_wait.h"

namespace veltrix::test {

// The stand-in GlobalShortcuts portal (fake_shortcuts_portal.py) run by the
// system's Python (which has dbus and gi) on the test session bus. Its event
// lines are collected from the main loop; commands go to its standard input.
// It is ended when the object goes. Main thread.
class FakeShortcutsPortal {
 public:
  explicit FakeShortcutsPortal(const std::vector<std::string>& flags = {}) {
    std::vector<const char*> argv{"/usr/bin/python3", VELTRIX_TESTS_DIR "/gui/windows/fake_shortcuts_portal.py"};
    for (const auto& flag : flags) argv.push_back(flag.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    process_ = g_subprocess_newv(argv.data(),
                                 static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                               G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                 &error);
    if (process_ == nullptr) throw std::runtime_error(std::string("cannot start the portal: ") + error->message);
    cancellable_ = g_cancellable_new();
    lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    readNext();
    if (!waitFor("ready", std::chrono::seconds(90))) throw std::runtime_error("the portal did not start");
  }
  ~FakeShortcutsPortal() {
    // End of input ends the portal; its output's end says it has gone.
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    if (!spinUntil([&] { return exited_; }, std::chrono::seconds(5))) g_subprocess_force_exit(process_);
    g_cancellable_cancel(cancellable_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(lines_);
    g_object_unref(cancellable_);
    g_object_unref(process_);
  }
  FakeShortcutsPortal(const FakeShortcutsPortal&) = delete;
  FakeShortcutsPortal& operator=(const FakeShortcutsPortal&) = delete;

  void send(const std::string& command) {
    const std::string line = command + "\n";
    g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), line.data(), line.size(), nullptr, nullptr,
                              nullptr);
    g_output_stream_flush(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
  }

  // Sends `command` and waits until the portal has carried it out.
  bool run(const std::string& command) {
    const std::size_t from = seen_.size();
    send(command);
    return spinUntil([&] { return !lineStarting("done " + command, from).empty(); });
  }

  // Waits for a line that begins with `prefix`.
  bool waitFor(const std::string& prefix, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    return spinUntil([&] { return !lineStarting(prefix).empty(); }, timeout);
  }
  // The first line from the `from`th on that begins with `prefix`; empty
  // when none came yet.
  std::string lineStarting(const std::string& prefix, std::size_t from = 0) const {
    auto it = std::find_if(seen_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen_.size())), seen_.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    return it == seen_.end() ? std::string() : *it;
  }

  // Every line so far that begins with `prefix`, in order.
  std::vector<std::string> linesStarting(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const auto& l : seen_) {
      if (l.rfind(prefix, 0) == 0) lines.push_back(l);
    }
    return lines;
  }

  // A round trip to the portal on `bus`, then the main context drained: every
  // signal the portal sent `bus` before has been handled here.
  void drain(GDBusConnection* bus) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  }

 private:
  void readNext() {
    g_data_input_stream_read_line_async(
        lines_, G_PRIORITY_DEFAULT, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          g_autoptr(GError) error = nullptr;
          g_autofree char* line =
              g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, &error);
          if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
          auto* self = static_cast<FakeShortcutsPortal*>(data);
          if (line == nullptr) {
            self->exited_ = true;
            return;
          }
          self->seen_.emplace_back(line);
          self->readNext();
        },
        this);
  }

  GSubprocess* process_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  GDataInputStream* lines_ = nullptr;
  std::vector<std::string> seen_;
  bool exited_ = false;
};

}  // namespace veltrix::test
