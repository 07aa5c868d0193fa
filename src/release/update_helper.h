#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release/release_archive.h"

// The update helper, new-veltrix-update: the program that installs a
// checked release archive in place of the installation that started it,
// once that application has ended, and starts the program again. Its main()
// is runUpdateHelper(); it links nothing but this library.
//
//   new-veltrix-update PID START ARCHIVE TREE SHA256 VERSION ARCH LOCK LOG [ARG...]
//     PID, START  the application to wait for and its start time
//                 (processStartTime(); 0 when unknown), so that a reused PID
//                 does not hold the wait
//     ARCHIVE     the release archive; ARCHIVE.sig its Ed25519 signature
//     TREE        the installation to replace
//     SHA256      the archive's expected SHA-256, lower case
//     VERSION     the version the archive must carry; ARCH the application's
//                 architecture, which must also be the installed tree's own
//     LOCK        the single-instance lock file the restarted program takes
//     LOG         the application's log file, where every refusal is written
//                 (empty: none)
//     ARG...      the restarted program's arguments
//   An archive that is refused, or whose program does not start, is recorded
//   in ARCHIVE.refused (its SHA-256), so that the application does not offer
//   it again. Every failure leaves the installed tree in place (or puts it
//   back), starts it again and tells the user.
//
//   new-veltrix-update --admin-swap SHA256 VERSION SIZE SIGNATURE
//     The administrator's swap, run as root through pkexec at this program's
//     fixed path in a root-owned installation (kHelperInTree). The tree, its
//     release key, its architecture and its installed version are taken from
//     this program's real path, whose every folder must be root-owned and
//     writable by nobody else (or sticky). The archive comes on standard
//     input (SIZE bytes, at most kMaxArchiveBytes) into memory; SIGNATURE is
//     its signature in base64, checked before anything is written; no path
//     of the caller's is opened. After the swap it prints "swapped" and
//     waits for one more line on standard input: "keep" removes the previous
//     tree; anything else, or nothing within 2 minutes, puts it back. Whatever
//     it refuses it prints as one line before it exits.
//     Exit status: 0 kept, 1 failed without a word on the archive, 2 refused,
//     3 put back, 4 could not put back (the previous tree stays where the
//     last line says).
//
//   new-veltrix-update --install-admin-action
//     Run as root: installs the polkit action that lets pkexec run this
//     program (and only this one, with --admin-swap) for this installation.
namespace veltrix::release {

// The helper's place in a program tree.
inline constexpr const char* kHelperInTree = "lib/New Veltrix/new-veltrix-update";
// The release key's place in a program tree.
inline constexpr const char* kKeyInTree = "share/New Veltrix/update-key.pem";

// The user's road's arguments; none when there are too few.
struct UserRequest {
  int pid = 0;
  unsigned long long start = 0;
  std::filesystem::path archive;
  std::filesystem::path tree;
  std::string sha256;
  std::string version;
  std::string architecture;
  std::filesystem::path lock;
  std::filesystem::path log;
  std::vector<std::string> restartArguments;
};
std::optional<UserRequest> parseUserRequest(const std::vector<std::string>& args);

// The administrator's road's arguments (after --admin-swap); none, with
// `refusal` set to the line the helper prints, when they are not those.
struct AdminRequest {
  std::string sha256;
  std::string version;
  std::uint64_t size = 0;
  std::string signature;  // decoded: the signature's bytes
};
std::optional<AdminRequest> parseAdminRequest(const std::vector<std::string>& args, std::string* refusal);

std::string base64Encode(std::string_view bytes);
// None for anything but canonical padded base64.
std::optional<std::string> base64Decode(std::string_view text);

// Reads exactly `size` bytes from `fd` into `out` before `deadline`; false
// when the input ends or the time runs out first.
bool readExactly(int fd, char* out, std::uint64_t size, std::chrono::steady_clock::time_point deadline);
// One line from `fd` (without its break), at most `maxBytes` long, before
// `deadline`; none when none came whole. Reads byte by byte: nothing after
// the line is taken.
std::optional<std::string> readLine(int fd, std::size_t maxBytes, std::chrono::steady_clock::time_point deadline);

// A text for a log line: control characters become "?".
std::string shown(std::string_view text);

int runUpdateHelper(int argc, char** argv);

}  // namespace veltrix::release
