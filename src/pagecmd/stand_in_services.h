#pragma once

#include <memory>

#include "pagecmd/page_services.h"

namespace veltrix {

// Stand-ins for the neighbouring subsystems this build does not have yet.
// Each keeps its seam's contract and does as little as that allows.

// Resolves every drag to "none": a payload that does not decode, or holds no
// file items, is logged as the real service logs it; any other is logged as
// not possible in this build.
std::unique_ptr<DragOut> makeStandInDragOut();
// On when `enabled` (the managed setting "AuthBroker" is "1"). No account is
// ever stored: a silent sign-in answers "", an interactive one fails, a
// sign-out removes nothing and answers "ok".
std::unique_ptr<SignInBroker> makeStandInSignInBroker(bool enabled);
// No clients are ever connected: events go nowhere.
std::unique_ptr<EventChannel> makeStandInEventChannel();

}  // namespace veltrix
