#pragma once

#include <string_view>

namespace veltrix::IdentityPlatform {

// The https base address of the identity platform's sign-in host, ending in
// "/". Token validation builds the tenant's issuer and discovery address on
// it, and the sign-in broker its authorize and token endpoints. Tests that
// need another host pass their own authority to the component under test;
// the shipped build has no way to change it.
inline constexpr std::string_view authority = "https://login.microsoftonline.com/";

}  // namespace veltrix::IdentityPlatform
