#pragma once

#include <string_view>

namespace veltrix {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF. NUL bytes are allowed.
bool isValidUtf8(std::string_view text);

}  // namespace veltrix
