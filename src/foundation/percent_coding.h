#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// Decodes %XX escapes once. None on a malformed escape. Any thread.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace veltrix
