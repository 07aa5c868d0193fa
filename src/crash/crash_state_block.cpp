/*
 * Lets an application and its monitor share state through one mapped file without a lock. Field
 * access goes through load and store, an acquire read and a release write of one whole field, so a
 * reader that sees a new state also sees what was stored before it. The application maps the file
 * with create set before the monitor maps it without; after that both work on the same bytes.
 */
#include "crash/crash_state_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrix {

std::atomic<CrashStateBlock*> crashShared{nullptr};

namespace {

// The block lives in memory shared with another process; the const accessors
// still need a mutable lvalue for atomic_ref.
template <class T>
T load(const T& field) noexcept {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
void store(T& field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

CrashState asState(std::uint32_t raw) noexcept {
  return raw <= static_cast<std::uint32_t>(CrashState::restartRequested) ? static_cast<CrashState>(raw)
                                                                          : CrashState::running;
}

}  // namespace

std::uint32_t loadRawState(const CrashStateBlock& block) noexcept { return load(block.state); }
CrashState loadState(const CrashStateBlock& block) noexcept { return asState(load(block.state)); }
CrashState loadPreviousState(const CrashStateBlock& block) noexcept { return asState(load(block.previousState)); }
std::int32_t loadSignal(const CrashStateBlock& block) noexcept { return load(block.signal); }
std::uint64_t loadHeartbeat(const CrashStateBlock& block) noexcept { return load(block.heartbeat); }

void storeState(CrashStateBlock& block, CrashState state) noexcept {
  store(block.state, static_cast<std::uint32_t>(state));
}

void storeHeartbeat(CrashStateBlock& block, std::uint64_t nanos) noexcept { store(block.heartbeat, nanos); }

void recordFatalSignal(CrashStateBlock& block, int signal) noexcept {
  const std::uint32_t current = load(block.state);
  // A second fatal signal, such as SIGABRT after SIGSEGV, stops here, so the first signal and the
  // state before it are kept.
  if (current == static_cast<std::uint32_t>(CrashState::crashed)) return;
  store(block.previousState, current);
  store(block.signal, static_cast<std::int32_t>(signal));
  // Must stay the last store: a monitor that loads crashed may then rely on the signal and
  // previous state above.
  store(block.state, static_cast<std::uint32_t>(CrashState::crashed));
}

bool recordExiting(CrashStateBlock& block) noexcept {
  // A raw value of 4 or more loads as running, so it becomes exiting too.
  if (loadState(block) != CrashState::running) return false;
  storeState(block, CrashState::exiting);
  return true;
}

CrashStateBlock* CrashShared::map(const std::filesystem::path& path, bool create) {
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return nullptr;
  if (create) {
    // O_TRUNC has emptied the file, so growing it from 0 to 64 bytes fills it with zeros: running,
    // with no heartbeat yet.
    if (::ftruncate(fd, sizeof(CrashStateBlock)) != 0) {
      ::close(fd);
      return nullptr;
    }
  } else {
    // Touching a mapping beyond the end of a short file raises SIGBUS.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(CrashStateBlock))) {
      ::close(fd);
      return nullptr;
    }
  }
  // The mapping keeps its own hold on the file, so the descriptor can be closed whether or not
  // this succeeds.
  void* memory = ::mmap(nullptr, sizeof(CrashStateBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (memory == MAP_FAILED) return nullptr;
  return static_cast<CrashStateBlock*>(memory);
}

}  // namespace veltrix
