#include "appcore/auth_broker_setting.h"

#include "foundation/reg_config.h"

namespace veltrix::AuthBrokerSetting {

bool readEnabled() { return RegConfig::value("AuthBroker") == std::optional<std::string>("1"); }

}  // namespace veltrix::AuthBrokerSetting
