#pragma once

#include <string>

// The release key this build checks updates with; the check itself is
// release/signature.h.
namespace veltrix::updater {

// The PEM text of the release key's public half that this build was
// configured with; empty when it names none (then every update is refused).
const std::string& builtInUpdateKey();

}  // namespace veltrix::updater
