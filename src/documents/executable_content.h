#pragma once

#include <string>

namespace veltrix {

// True when the file at `path` holds a program or an installer, whatever its
// name says: its content type, as the desktop tells it from the name and the
// first bytes together, or from the first bytes alone (whatever the name
// says), is one of the executable, library, launcher,
// installer-package or script types, or a kind of one. A file that cannot
// be read is judged by its name alone. Reads at most the first 4 KiB; may
// block on the disk. Any thread.
bool holdsExecutableContent(const std::string& path);

}  // namespace veltrix
