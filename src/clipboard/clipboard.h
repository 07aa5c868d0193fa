#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrix {

// The system clipboard (the CLIPBOARD selection) as the clipboard subsystem
// needs it. The backend is clipboard_gtk.cpp; tests use a fake.
//
// Threads: changeCount() may be called from any thread; everything else runs
// on the main thread, and read() calls `done` there, later (never inline,
// never blocking the main loop while another program answers). Change
// listeners are called on the main thread.
class Clipboard {
 public:
  // One target (MIME type or private name) and its bytes.
  using Target = std::pair<std::string, std::string>;

  virtual ~Clipboard() = default;

  // A counter of clipboard changes: bumped exactly once by each write(), and
  // once for each change that another program (or a clear) makes.
  virtual std::uint64_t changeCount() const = 0;

  // `changed` is called after each change that bumps changeCount() other
  // than our own write(): another program took the clipboard, or it was
  // emptied. It runs as soon as the display tells us, inside the backend's
  // notification; it must not call back into the clipboard. Answers the id
  // that removes it.
  virtual std::uint64_t addChangeListener(std::function<void()> changed) = 0;
  virtual void removeChangeListener(std::uint64_t id) = 0;

  // Replaces the clipboard's content with `targets`, offered in that order,
  // and asks a clipboard manager to keep them after we exit.
  virtual void write(std::vector<Target> targets) = 0;

  // Empties the clipboard when this process owns its content; answers
  // whether it did (another program's content cannot be emptied from here).
  virtual bool clear() = 0;

  // The bytes of `target` as the clipboard's owner gives them; none when the
  // owner offers no such target, gives nothing or does not answer in time.
  virtual void read(const std::string& target, std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace veltrix
