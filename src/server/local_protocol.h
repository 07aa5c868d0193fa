#pragma once

#include <string>
#include <string_view>

// The constants that clients of the local API share with the server
// (docs/local-api.md describes the whole protocol). Changing either one
// breaks every client.
namespace veltrix::LocalProtocol {

// The ten ASCII characters, the last a space, that every session token's
// decoded payload begins with.
inline constexpr std::string_view sessionTokenTag = "VXSESSION ";
static_assert(sessionTokenTag.size() == 10 && sessionTokenTag.back() == ' ');

// The 24 ASCII characters put in front of the normalised e-mail address
// before it is hashed into the identity hash.
inline constexpr std::string_view identityHashPrefix = "veltrix-desktop-owner:v1";
static_assert(identityHashPrefix.size() == 24);

// 64 lower-case hexadecimal digits: SHA-256 over the UTF-8 bytes of
// identityHashPrefix followed by normalizeEmailAddress(email).
// Callable from any thread.
std::string identityHash(std::string_view email);

// Whether an owner address names someone: not empty and not "unknown" in
// any letter case.
bool isKnownOwner(std::string_view email);

}  // namespace veltrix::LocalProtocol
