/*
 * Gives the calling thread an alternate signal stack, for an object's lifetime or for good. Both
 * ways ask hasStack() first and leave a stack that is already there in place; memory_ then stays
 * null, which tells the destructor that nothing is its own to remove. sigaltstack() acts on the
 * calling thread only, so the destructor must run on the constructor's thread.
 */
#include "foundation/signal_stack.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace veltrix {

namespace {

std::size_t stackSize() {
  // The kernel's minimum grows with the processor's register state.
  const long minimum = ::sysconf(_SC_SIGSTKSZ);
  // sysconf() answers -1 when it has no value; cast unchecked, that would become a huge size.
  return std::max<std::size_t>(ScopedSignalStack::kMinimumSize, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
}

bool hasStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

// Installs `size` bytes at `memory`; answers whether it took.
bool install(void* memory, std::size_t size) {
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  stack.ss_flags = 0;
  return ::sigaltstack(&stack, nullptr) == 0;
}

}  // namespace

ScopedSignalStack::ScopedSignalStack() {
  if (hasStack()) return;
  const std::size_t size = stackSize();
  memory_ = std::malloc(size);
  if (memory_ && !install(memory_, size)) {
    std::free(memory_);
    memory_ = nullptr;
  }
}

ScopedSignalStack::~ScopedSignalStack() {
  if (!memory_) return;
  // Disabled before the free, or a later handler could run on freed memory.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  std::free(memory_);
}

bool ScopedSignalStack::installForever() {
  if (hasStack()) return true;
  const std::size_t size = stackSize();
  void* memory = std::malloc(size);  // deliberately never freed
  if (!memory) return false;
  if (install(memory, size)) return true;
  std::free(memory);
  return false;
}

}  // namespace veltrix
