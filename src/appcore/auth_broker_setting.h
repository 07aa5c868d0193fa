#pragma once

namespace veltrix::AuthBrokerSetting {

// Whether the sign-in broker is on: the managed setting "AuthBroker" reads
// exactly "1". The shell reads it once and hands the value to every part
// that tells it, so that it is fixed for the process. Any thread.
bool readEnabled();

}  // namespace veltrix::AuthBrokerSetting
