#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Release archives carry a detached Ed25519 signature (64 raw bytes, the
// archive's name with ".sig" added) made with the release key, and the
// feed names their SHA-256. No state; callable from any thread.
namespace veltrix::release {

inline constexpr std::size_t kSignatureBytes = 64;

// Whether `signature` is a valid Ed25519 signature of `data` under
// `publicKeyPem`. False for an empty or unusable key or a mis-sized
// signature.
bool verifySignature(std::string_view data, std::string_view signature, const std::string& publicKeyPem);

// The same for the whole of `file` and the signature in `signatureFile`.
// False too when either cannot be read. Reads the whole file: never call
// it on the main thread.
bool verifyDetachedSignature(const std::filesystem::path& file, const std::filesystem::path& signatureFile,
                             const std::string& publicKeyPem);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256HexOf(std::string_view bytes);

// SHA-256 of a whole file as 64 lower-case hex digits; none when it cannot
// be read. Reads the whole file: never call it on the main thread.
std::optional<std::string> sha256Hex(const std::filesystem::path& file);

}  // namespace veltrix::release
