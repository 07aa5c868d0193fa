/*
 * Builds the configured key's string on first call and returns it thereafter.
 */
#include "updater/update_signature.h"

#include "updater/update_key.h"

namespace veltrix::updater {

const std::string& builtInUpdateKey() {
  static const std::string key = kBuiltInUpdateKeyPem;
  return key;
}

}  // namespace veltrix::updater
