#include "appcore/auth_broker_setting.h"

#include "foundation/reg_config.h"

namespace veltrix::AuthBrokerSetting {

bool isEnabled() {
  static const bool enabled = RegConfig::value("AuthBroker") == std::optional<std::string>("1");
  return enabled;
}

}  // namespace veltrix::AuthBrokerSetting
