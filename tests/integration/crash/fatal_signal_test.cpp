/*
 * Crashes a forked child once per table row and checks what its signal handlers left behind. The
 * child writes to a state block mapped from a file, so the record outlives it, and the parent maps
 * the same file after collecting the wait status. A new kind of fault needs an enumerator, a
 * branch in the child's switch and a row in the table.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "crash/crash_guard.h"
#include "crash/crash_state_block.h"
#include "http/blocking_work.h"
#include "http/event_loop.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

enum class Fault { nullWrite, trap, abortCall, raise, overflowOnEventLoop, overflowOnBlockingPool };

// Being volatile, it keeps the compiler from treating the recursion as endless and removing it.
volatile bool keepRecursing = true;

// Recurses until the thread's stack is gone.
[[gnu::noinline]] int overflowStack(int depth) {
  // Each call takes at least 4096 bytes of stack, so the overflow comes quickly.
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (!keepRecursing) return frame[0];
  // The addition after the call prevents a tail call, which would reuse the frame and never run
  // out of stack.
  return overflowStack(depth + 1) + frame[0];
}

// Overflows the stack of a thread of `threads`; the caller waits to be ended.
template <class Executor>
void overflowOn(const Executor& threads) {
  boost::asio::post(threads, [] { overflowStack(0); });
  // `pause` returns after a handled signal, hence the loop. The process ends when the fault on the
  // other thread kills it.
  for (;;) ::pause();
}

// Runs `fault` in a forked child with the crash handlers installed and, when
// `withBlock`, a mapped state block in `state`; answers the child's wait
// status.
int crashInChild(Fault fault, int signal, bool withBlock, CrashState state, const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit noCore{0, 0};  // crashes on purpose: no core files
    ::setrlimit(RLIMIT_CORE, &noCore);
    char name[] = "crash-child";
    char* argv[] = {name, nullptr};
    CrashGuard::installHandlers(1, argv);
    if (withBlock) {
      CrashStateBlock* block = CrashShared::map(path, true);
      // `_exit` skips the exit handlers inherited from the test process. The code 90 shows up in
      // the parent's message as a failed mapping, 91 as a fault without effect.
      if (!block) ::_exit(90);
      // The state goes in before the block is published, so a handler that finds the block also
      // finds the state it has to keep as the previous one.
      storeState(*block, state);
      crashShared.store(block);
    }
    switch (fault) {
      case Fault::nullWrite: {
        // The volatile address hides from the compiler that the pointer is invalid, so the store
        // is really made. Address 8 lies in the unmapped first page, which gives SIGSEGV.
        volatile std::uintptr_t address = 8;
        *reinterpret_cast<volatile int*>(address) = 1;
        break;
      }
      case Fault::trap:
        __builtin_trap();
      case Fault::abortCall:
        std::abort();
      case Fault::raise:
        ::raise(signal);
        break;
      case Fault::overflowOnEventLoop: {
        // An alternate signal stack belongs to a single thread, so the loop's threads need their
        // own; one on the main thread would not help here.
        EventLoop loop(2);
        overflowOn(loop.executor());
        break;
      }
      case Fault::overflowOnBlockingPool: {
        auto blocking = makeBlockingThreads();
        overflowOn(blocking->executor());
        break;
      }
    }
    ::_exit(91);  // the fault did not end the process
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(FatalSignalTest, EachFatalSignalLeavesCrashedWithItsNumber) {
#if defined(__x86_64__) || defined(__i386__)
  // `__builtin_trap` becomes an illegal instruction on x86 and a breakpoint instruction elsewhere,
  // so the signal differs.
  constexpr int kTrapSignal = SIGILL;
#else
  constexpr int kTrapSignal = SIGTRAP;
#endif
  struct Case {
    const char* name;
    Fault fault;
    int signal;
    bool withBlock;
    CrashState before;
  };
  const Case kCases[] = {
      {"write through a null pointer", Fault::nullWrite, SIGSEGV, true, CrashState::running},
      {"bus error", Fault::raise, SIGBUS, true, CrashState::running},
      {"trap instruction", Fault::trap, kTrapSignal, true, CrashState::running},
      {"SIGILL", Fault::raise, SIGILL, true, CrashState::running},
      {"SIGTRAP", Fault::raise, SIGTRAP, true, CrashState::running},
      {"SIGFPE", Fault::raise, SIGFPE, true, CrashState::running},
      {"abort()", Fault::abortCall, SIGABRT, true, CrashState::running},
      {"crash while exiting keeps the previous state", Fault::raise, SIGSEGV, true, CrashState::exiting},
      {"no block: still ends by its signal", Fault::nullWrite, SIGSEGV, false, CrashState::running},
      // Only a handler on an alternate stack can record an overflow.
      {"stack overflow on an event-loop thread", Fault::overflowOnEventLoop, SIGSEGV, true, CrashState::running},
      {"stack overflow on a blocking-pool thread", Fault::overflowOnBlockingPool, SIGSEGV, true, CrashState::running},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    const fs::path path = dir.path() / "monitor-1.state";
    const int status = crashInChild(c.fault, c.signal, c.withBlock, c.before, path);
    // The handler must record the crash and still let the signal end the process; a normal exit,
    // whatever its code, is a failure.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);
    if (!c.withBlock) {
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    CrashStateBlock* block = CrashShared::map(path, false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(loadState(*block), CrashState::crashed);
    EXPECT_EQ(loadSignal(*block), c.signal);
    // A crash during shutdown reads as crashed with exiting before it, which keeps it apart from a
    // crash while running.
    EXPECT_EQ(loadPreviousState(*block), c.before);
  }
}

}  // namespace
}  // namespace veltrix
