/*
 * Compares one managed setting with exactly "1", so "true" leaves it off.
 */
#include "appcore/auth_broker_setting.h"


namespace veltrix::AuthBrokerSetting {

bool readEnabled(const ProcessIdentity& identity) {
  return identity.setting("AuthBroker") == std::optional<std::string>("1");
}

}  // namespace veltrix::AuthBrokerSetting
