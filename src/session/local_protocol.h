#pragma once

#include <string>
#include <string_view>

#include "crypto/local_protocol_tags.h"

// The rules that clients of the local API share with the server
// (docs/local-api.md describes the whole protocol); its fixed texts are in
// crypto/local_protocol_tags.h. Changing any of them breaks every client.
namespace veltrix::LocalProtocol {

// 64 lower-case hexadecimal digits: SHA-256 over the UTF-8 bytes of
// identityHashPrefix followed by normalizeEmailAddress(email).
// Callable from any thread.
std::string identityHash(std::string_view email);

// Whether an owner address names someone: not empty and not "unknown" in
// any letter case.
bool isKnownOwner(std::string_view email);

}  // namespace veltrix::LocalProtocol
