#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace veltrix {

enum class CrashState : std::uint32_t { running = 0, exiting = 1, crashed = 2, restartRequested = 3 };

// The 64-byte file "Crashes/monitor-<application pid>.state" that the
// application and its crash monitor both map shared. Native byte order, every
// field aligned to its width, reserved bytes zero.
//
// Each field is written with one aligned store of its full width and read with
// one aligned load; the accessors below do exactly that, so they are safe in a
// signal handler and across the two processes. There is no lock.
struct CrashStateBlock {
  std::uint32_t state;          // a CrashState; 4 and above read as running
  std::uint32_t previousState;  // the state that stood when `crashed` was written
  std::int32_t signal;          // the fatal signal that was caught
  std::uint32_t reserved0;
  std::uint64_t heartbeat;  // CLOCK_MONOTONIC nanoseconds; 0 = no heartbeat yet
  std::uint8_t reserved1[40];
};

static_assert(sizeof(CrashStateBlock) == 64);
static_assert(offsetof(CrashStateBlock, state) == 0);
static_assert(offsetof(CrashStateBlock, previousState) == 4);
static_assert(offsetof(CrashStateBlock, signal) == 8);
static_assert(offsetof(CrashStateBlock, heartbeat) == 16);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

// Sent by the application to its monitor right after it writes `exiting` or
// `restartRequested`, so that the monitor need not poll the block for them.
// Its default action is to be ignored: one that reaches the monitor before
// the monitor listens for it cannot end it (and the monitor reads the block
// once it listens).
inline constexpr int kStateChangedSignal = SIGURG;

// The raw state field as stored.
std::uint32_t loadRawState(const CrashStateBlock& block) noexcept;
// The state field as a reader sees it: any value of 4 or more is `running`.
CrashState loadState(const CrashStateBlock& block) noexcept;
CrashState loadPreviousState(const CrashStateBlock& block) noexcept;
std::int32_t loadSignal(const CrashStateBlock& block) noexcept;
std::uint64_t loadHeartbeat(const CrashStateBlock& block) noexcept;

void storeState(CrashStateBlock& block, CrashState state) noexcept;
void storeHeartbeat(CrashStateBlock& block, std::uint64_t nanos) noexcept;

// The fatal-signal writer: unless the block already says `crashed`, stores the
// current state as the previous state, then the signal, then `crashed`.
// Async-signal-safe.
void recordFatalSignal(CrashStateBlock& block, int signal) noexcept;

// The orderly-exit writer: `running` becomes `exiting`; any other state stays.
// Answers whether it wrote.
bool recordExiting(CrashStateBlock& block) noexcept;

class CrashShared {
 public:
  // Maps the 64 bytes of the state file at `path`, shared, for the life of the
  // process (the mapping is never removed; the descriptor is closed at once).
  // With `create` (the application) the file is created or truncated with mode
  // 0600 and set to 64 zero bytes; without it (the monitor) an existing file of
  // at least 64 bytes is opened and nothing is created. None on any failure,
  // with no descriptor left open.
  static CrashStateBlock* map(const std::filesystem::path& path, bool create);
};

// The application's mapped block, none until the crash guard has made it and
// for the whole run when the monitor is off. Every writer in the application
// tests it first. Lock-free, so the fatal-signal handler may read it.
extern std::atomic<CrashStateBlock*> crashShared;

}  // namespace veltrix
