#pragma once

#include <functional>
#include <string_view>

namespace veltrix {

// The system events after which the hosted page may come back blank.
enum class SystemEvent {
  willSleep,             // logind PrepareForSleep(true)
  didWake,               // logind PrepareForSleep(false)
  screensDidSleep,       // the screen saver became active
  screensDidWake,        // the screen saver went away
  sessionResignedActive, // our logind session stopped being the active one
  sessionBecameActive,   // our logind session became the active one again
  willPowerOff,          // logind PrepareForShutdown(true)
  screenLocked,          // our logind session's Lock
  screenUnlocked,        // our logind session's Unlock
  screenParametersChanged,  // monitors added, removed or resized
};

// Delivers system events on the main thread.
using SystemEventSink = std::function<void(SystemEvent)>;

std::string_view systemEventName(SystemEvent event);

}  // namespace veltrix
