#pragma once

#include "foundation/process_identity.h"

namespace veltrix::AuthBrokerSetting {

// Whether the sign-in broker is on: the managed setting "AuthBroker" of
// `identity` reads exactly "1". The shell reads it once and hands the value
// to every part that tells it, so that it is fixed for the process. Any
// thread.
bool readEnabled(const ProcessIdentity& identity);

}  // namespace veltrix::AuthBrokerSetting
