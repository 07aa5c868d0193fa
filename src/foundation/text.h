#pragma once

#include <string>
#include <string_view>

namespace veltrix::text {

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

// Unicode lower case (GLib's full case mapping) for valid UTF-8; ASCII lower
// case for anything else.
std::string lowerCase(std::string_view text);

}  // namespace veltrix::text
