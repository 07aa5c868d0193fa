#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace veltrix {

// Thread names as `top -H`, `perf` and debuggers show them. Linux keeps at
// most 15 bytes of a name; a longer one is cut there (never inside a UTF-8
// sequence). Every function may be called from any thread.

// Names the calling thread.
void nameThisThread(std::string_view name);

// The calling thread's name; empty when it cannot be read.
std::string thisThreadName();

// `base` followed by "-" and the 1-based `index`, cut so that the index
// always stays: "http-io-1".
std::string numberedThreadName(std::string_view base, unsigned index);

// Starts a thread that names itself before it runs `work`.
std::thread startNamedThread(std::string name, std::function<void()> work);

}  // namespace veltrix
