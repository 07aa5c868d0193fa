#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace veltrix {

// Where a window shows its downloads: one row each, with progress and
// cancel while it runs, "Show in folder" once saved, the reason when it
// failed. Main thread only; the actions run from the main loop.
class DownloadsIndicator {
 public:
  virtual ~DownloadsIndicator() = default;
  // A new row for `name`; answers its id.
  virtual int add(const std::string& name, std::function<void()> cancel) = 0;
  // `fraction` in [0, 1], or below 0 when the size is not known.
  virtual void progress(int id, double fraction, std::uint64_t bytes) = 0;
  // Saved as `name` (which may differ from the row's first name).
  virtual void saved(int id, const std::string& name, std::function<void()> showInFolder) = 0;
  // Ended without a file; `text` says why, in the user's words.
  virtual void ended(int id, const std::string& text) = 0;
};

}  // namespace veltrix
