#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/environment.h"

namespace veltrix {

// The command-line option that starts the application in safe graphics.
inline constexpr std::string_view kSafeGraphicsOption = "--safe-graphics";
// WebKit's switches, read from the environment by the application's process
// when its first web view is made, and inherited by its web processes.
inline constexpr const char* kDmabufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr const char* kCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// The files that exist while the NVIDIA proprietary driver is loaded.
std::vector<std::filesystem::path> nvidiaDriverMarkers();
// Whether any of `markers` exists: one stat each, no file read.
bool nvidiaDriverLoaded(const std::vector<std::filesystem::path>& markers);

// Why this start uses safe graphics (compositing and the DMABUF renderer
// off); `none`: it does not.
enum class SafeGraphicsCause { none, option, setting, earlierFailures };

// What start-up knows when it chooses how WebKit draws.
struct GraphicsFacts {
  bool nvidiaDriver = false;
  // WEBKIT_DISABLE_DMABUF_RENDERER is in the environment, whatever its value.
  bool dmabufVariableSet = false;
  bool option = false;  // --safe-graphics
  // The user setting "safeGraphics": true, false, or not set.
  std::optional<bool> setting;
  // An earlier start marked this one (SafeGraphicsMark).
  bool marked = false;
};

struct GraphicsChoice {
  SafeGraphicsCause safe = SafeGraphicsCause::none;
  // Only the DMABUF renderer is off: the NVIDIA driver is loaded and the
  // user left its variable alone.
  bool dmabufOnly = false;
  // Early failures of the main page's renderer may mark the next start: this
  // one draws normally and the user did not turn safe graphics off.
  bool fallbackArmed = false;

  bool safeGraphics() const { return safe != SafeGraphicsCause::none; }
  // The variables to set, overriding the environment's. Safe graphics sets
  // both switches, whatever the user's environment holds: it was asked for.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The start-up log's line about it; empty when there is nothing to say.
  std::string logLine() const;
};

// Safe graphics by the option, else by the setting when true, else by the
// mark when the setting is not false. Otherwise the DMABUF renderer goes off
// on the NVIDIA driver unless the user set its variable.
GraphicsChoice chooseGraphics(const GraphicsFacts& facts);

// Whether the arguments (the program path first) hold --safe-graphics.
bool hasSafeGraphicsOption(const std::vector<std::string>& arguments);

// The mark an earlier start leaves when the main page's renderer ended twice
// in its first minute: later starts use safe graphics. A small JSON file in
// the per-user data folder, replaced whole (a crash while it is written
// leaves the old file or none), holding the WebKitGTK version it was made
// under.
//
// It stays while starts in safe graphics run fine: they show only that safe
// graphics works. It goes when WebKitGTK is another version (an update may
// have mended the fault; two more early failures mark again), when the
// "safeGraphics" setting is false, and when it is not a mark of ours.
class SafeGraphicsMark {
 public:
  static constexpr std::string_view kFileName = "safe-graphics.json";
  // What is read of the file at most; a mark is a few dozen bytes.
  static constexpr std::size_t kMaxBytes = 4096;

  explicit SafeGraphicsMark(std::filesystem::path dataFolder);

  // Whether the mark holds for WebKitGTK `webkitVersion`. A mark of another
  // version, or a file that is no mark, is removed and does not hold. One
  // stat when there is none.
  bool holdsFor(const std::string& webkitVersion) const;
  // Leaves the mark for `webkitVersion`; false when it could not be written.
  bool set(const std::string& webkitVersion) const;
  void clear() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Everything start-up reads for chooseGraphics(): whether any of
// `nvidiaMarkers` exists, the DMABUF variable in `env`, the option in
// `arguments`, the setting in the settings file of `dataFolder` and the mark
// there (a "safeGraphics" of false removes the mark unread).
GraphicsFacts readGraphicsFacts(const std::vector<std::string>& arguments, const EnvironmentLookup& env,
                                const std::filesystem::path& dataFolder, const std::string& webkitVersion,
                                const std::vector<std::filesystem::path>& nvidiaMarkers);

}  // namespace veltrix
