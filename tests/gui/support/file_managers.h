#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace veltrix::test {

// One of the file managers of Debian's desktops, as the GUI tests drive it
// on their own display: the program, and how its window is titled.
struct FileManager {
  const char* name;                   // "Thunar", also the test parameter's name
  std::vector<std::string> command;   // the program and its options; the folder comes last
  const char* titleSuffix;            // may follow the folder's name in the window title
  bool withoutSudoUser;               // refuses to start while SUDO_USER is set
};

// Thunar (Xfce), Nautilus (GNOME), Nemo (Cinnamon), Caja (MATE), PCManFM-Qt
// (LXQt) and Dolphin (KDE).
std::span<const FileManager> fileManagers();

// Why `manager` cannot run here (its program is not installed), or none.
std::optional<std::string> unavailableReason(const FileManager& manager);

// The manager's name, for the parameter of value-parameterised tests.
inline std::string fileManagerName(const FileManager& manager) { return manager.name; }
inline void PrintTo(const FileManager& manager, std::ostream* out) { *out << manager.name; }

// A file manager open on one folder, in a session (process group) of its
// own, ended with SIGTERM (then SIGKILL) with everything it started there
// when the object goes. Needs the test's display (DISPLAY) and session bus,
// and the GLib main loop of the test's thread: waits pump it, so that a
// manager that asks the test for the clipboard or a drag's data is answered.
class OpenFileManager {
 public:
  // The session bus the manager runs on. Most managers are one instance per
  // bus, and a second start hands the folder to the first, which opens the
  // window on its own display: tests that may run beside others that open
  // the same manager (ctest runs them side by side) give it a bus of its
  // own, which ends with it: the default.
  enum class Bus { Shared, Own };

  // Starts `manager` on `folder` (made when missing) and waits up to
  // `timeout` for a visible window titled with the folder's name (and
  // perhaps the manager's suffix). A
  // manager's first start brings its services up on the session bus;
  // beside other display tests that takes a while.
  OpenFileManager(const FileManager& manager, const std::filesystem::path& folder, Bus bus = Bus::Own,
                  std::chrono::milliseconds timeout = std::chrono::seconds(90));
  ~OpenFileManager();
  OpenFileManager(const OpenFileManager&) = delete;
  OpenFileManager& operator=(const OpenFileManager&) = delete;

  // The window showed; otherwise error() says what went wrong.
  bool ready() const { return !window_.empty(); }
  const std::string& error() const { return error_; }
  // The window's X id, as xdotool prints it.
  const std::string& window() const { return window_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Moves and sizes the window (its frame's top-left corner at x, y).
  bool place(int x, int y, int width, int height);

  struct Point {
    int x = 0;
    int y = 0;
  };
  // A spot of the folder view, in screen coordinates, where no item lies
  // while the folder holds a few: low in the window, right of the side
  // pane (for a window of at least 600 by 500). A drop point, or where a
  // click gives the view the keyboard focus (GTK 4's Nautilus takes
  // Ctrl+A only then). None before the window shows.
  std::optional<Point> emptySpot() const;
  // Moves the pointer to `at` and clicks the first button there.
  bool click(Point at);
  // Raises the window and gives it the keyboard focus.
  bool activate();
  // Types `keys` (xdotool's names: "ctrl+v"; several separated by spaces,
  // typed at a hand's pace) into the focused window.
  bool key(const std::string& keys);
  // Types `keys` again each time `condition` has not come within `each`,
  // until it holds or `timeout` passes; answers its last value. A manager's
  // window shows before its folder's listing has come in, and until then
  // its Paste, Select All and Copy do nothing (Dolphin's for a second or
  // two). `each` must be well beyond the time the keys' effect takes to
  // show, lest they act twice.
  bool keyUntil(const std::string& keys, const std::function<bool()>& condition,
                std::chrono::milliseconds each = std::chrono::seconds(3),
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::filesystem::path folder_;
  int pid_ = -1;
  std::string window_;
  std::string error_;
};

}  // namespace veltrix::test
