#pragma once

namespace veltrix::AuthBrokerSetting {

// Whether the sign-in broker is on: the managed setting "AuthBroker" reads
// exactly "1". Read once, on first use, and fixed for the process. Any
// thread.
bool isEnabled();

}  // namespace veltrix::AuthBrokerSetting
