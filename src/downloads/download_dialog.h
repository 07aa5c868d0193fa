#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// What the user chose in the save dialog of a download.
struct DownloadChoice {
  std::filesystem::path path;
  // A file was at `path` and the user confirmed replacing it.
  bool replaces = false;
};

// The desktop's save dialog, asked where one download goes. Main thread only;
// `done` runs from the main loop, once, with none when the user cancelled or
// no dialog could be shown (logged), and may not run when this object goes
// first.
class DownloadDialog {
 public:
  virtual ~DownloadDialog() = default;
  // Opens over `parent` (may be null) in `folder`, with `name` filled in.
  virtual void ask(GtkWindow* parent, const std::filesystem::path& folder, const std::string& name,
                   std::function<void(std::optional<DownloadChoice>)> done) = 0;
};

}  // namespace veltrix
