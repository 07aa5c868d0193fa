#pragma once

#include <string_view>

// The fixed texts that clients of the local API share with the server
// (docs/local-api.md describes the whole protocol). Changing either one
// breaks every client. The rest of the protocol's shared rules are in
// session/local_protocol.h.
namespace veltrix::LocalProtocol {

// The ten ASCII characters, the last a space, that every session token's
// decoded payload begins with.
inline constexpr std::string_view sessionTokenTag = "VXSESSION ";
static_assert(sessionTokenTag.size() == 10 && sessionTokenTag.back() == ' ');

// The 24 ASCII characters put in front of the normalised e-mail address
// before it is hashed into the identity hash.
inline constexpr std::string_view identityHashPrefix = "veltrix-desktop-owner:v1";
static_assert(identityHashPrefix.size() == 24);

}  // namespace veltrix::LocalProtocol
