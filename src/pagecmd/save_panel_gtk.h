#pragma once

#include <functional>
#include <memory>

#include "pagecmd/save_panel.h"

typedef struct _GtkWindow GtkWindow;

namespace veltrix {

// The save panel as a GtkFileChooserNative (the desktop portal's dialog when
// there is one), shown modal to `parent` (may answer null) and answered
// asynchronously. New folders may be created; replacing a file asks first.
std::unique_ptr<SavePanel> makeGtkSavePanel(std::function<GtkWindow*()> parent);

// The user's Downloads folder, none when the desktop names none.
std::optional<std::string> userDownloadsFolder();

}  // namespace veltrix
