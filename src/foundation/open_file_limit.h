#pragma once

namespace veltrix {

// The local server holds a descriptor per connection, so the process raises
// its soft RLIMIT_NOFILE to the hard limit at start-up. Programs it starts
// get the soft limit back that the process was started with: many still use
// select(), which cannot take descriptors above 1023.

// Raises the soft limit and remembers the old one. Call once, early, on the
// main thread, before any thread or child process is started.
void raiseOpenFileLimit();

// In a child between fork and exec (a GSpawnChildSetupFunc): puts the
// remembered soft limit back. Async-signal-safe; nothing when nothing was
// raised. Every way the application starts a program calls it, so that no
// program sees the raised limit even at its first instruction.
void restoreOpenFileLimitInChild(void* unused = nullptr);

}  // namespace veltrix
