#pragma once

#include <memory>
#include <string>

#include "downloads/download_dialog.h"

namespace veltrix {

// GtkFileChooserNative: the file chooser portal under a sandbox, else the
// toolkit's own dialog. It asks before replacing a file; `title` is its
// title.
std::shared_ptr<DownloadDialog> makeGtkDownloadDialog(std::string title);

}  // namespace veltrix
