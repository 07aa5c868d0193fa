/*
 * Raises the soft open-file limit to the hard one and remembers the earlier pair, so that a child
 * can return to it.
 */
#include "foundation/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/log.h"

namespace veltrix {
namespace {

// Written once by raiseOpenFileLimit() before any child exists; only read after.
bool raised = false;
rlimit original{};

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Log().warning(std::string("Could not raise the open-file limit: ") + std::strerror(errno));
    return;
  }
  original = before;
  raised = true;
}

void restoreOpenFileLimitInChild(void*) {
  // Only a system call, no logging or allocation: in a forked child, another thread's lock may
  // stay held forever.
  if (raised) ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace veltrix
