#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace veltrix {

// The stable identifier of a profile's web data: a name-based UUID (version 5
// layout) made from the first 16 bytes of the SHA-256 digest of
// "quorvale-profile:<profile>". The same profile always gives the same one.
std::array<std::uint8_t, 16> profileIdentifier(const std::string& profile);
// Its text form, upper-case hexadecimal in groups 8-4-4-4-12.
std::string profileIdentifierText(const std::string& profile);

}  // namespace veltrix
