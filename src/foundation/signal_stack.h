#pragma once

#include <cstddef>

namespace veltrix {

// An alternate signal stack for the calling thread, so that the crash
// handlers (installed with SA_ONSTACK) still run when a thread has overflowed
// its own stack. Every thread the application starts creates one at the top
// of its body; the main thread gets a permanent one from the crash guard.
//
// The stack is removed and freed when the object goes away, on the thread that
// made it. A thread that already has an alternate stack keeps it.
class ScopedSignalStack {
 public:
  static constexpr std::size_t kMinimumSize = 65536;

  ScopedSignalStack();
  ~ScopedSignalStack();
  ScopedSignalStack(const ScopedSignalStack&) = delete;
  ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;

  // Installs an alternate stack for the calling thread that is never freed;
  // answers false when none could be installed.
  static bool installForever();

 private:
  void* memory_ = nullptr;
};

}  // namespace veltrix
