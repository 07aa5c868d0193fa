#pragma once

#include <memory>

#include "clipboard/clipboard.h"

namespace veltrix {

// The CLIPBOARD selection through GtkClipboard. Create and use on the main
// thread, after GTK is initialised.
std::shared_ptr<Clipboard> makeGtkClipboard();

}  // namespace veltrix
