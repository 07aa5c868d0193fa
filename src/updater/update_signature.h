#pragma once

#include <filesystem>
#include <string>

// Release archives carry a detached Ed25519 signature (64 raw bytes, the
// archive's name with ".sig" added) made with the release key.
namespace veltrix::updater {

// The PEM text of the release key's public half that this build was
// configured with; empty when it names none (then every update is refused).
const std::string& builtInUpdateKey();

// Whether `signatureFile` is a valid Ed25519 signature of the whole of
// `file` under `publicKeyPem`. False for an empty or unusable key, a missing
// or mis-sized signature, or a file that cannot be read. Reads the whole
// file: never call it on the main thread.
bool verifyDetachedSignature(const std::filesystem::path& file, const std::filesystem::path& signatureFile,
                             const std::string& publicKeyPem);

}  // namespace veltrix::updater
