#pragma once

#include "webview/bridge_script.h"

namespace veltrix {

// Runs the commands of one page. The host hands it each message that passed
// the origin check, on the main thread, outside any WebKit signal emission;
// a command that came with a callback id is answered through the host's
// sendCallback(), now or later (commands may wait, answers may come out of
// order).
class PageCommandDispatcher {
 public:
  virtual ~PageCommandDispatcher() = default;
  virtual void dispatch(PageCommand command) = 0;
};

}  // namespace veltrix
