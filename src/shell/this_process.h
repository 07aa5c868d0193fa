#pragma once

#include "foundation/process_identity.h"

namespace veltrix {

// The identity of the running process: the profile of its own argument
// vector (/proc/self/cmdline), its environment, the managed settings over
// it, the program tree and path of its executable (/proc/self/exe). The one
// reader of these; appMain() calls it once, first, and hands the result on.
ProcessIdentity readThisProcessIdentity();

}  // namespace veltrix
