#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

// Owner and port for the local server, as a launch names them. A port of 0
// means that none was given.
struct ServerArgs {
  std::optional<std::string> email;
  std::int64_t port = 0;

  bool operator==(const ServerArgs&) const = default;
};

// The scheme and host of a start-server URL:
// quorvaledesktop://startserver?email=<address>&port=<port>
inline constexpr std::string_view kStartServerScheme = "quorvaledesktop";
inline constexpr std::string_view kStartServerHost = "startserver";

// Reads a start-server URL; none when `text` is no URL, or its scheme or
// host (compared in any letter case) are not those above.
//
// The query items "email" and "port" are optional; their names compare in any
// letter case and the first item of a name counts. The address is
// percent-decoded twice (the second decoding is skipped when it fails); a "+"
// stays a "+". The port is a decimal integer; anything else gives 0.
std::optional<ServerArgs> serverArgsFromUrl(std::string_view text);

// The longest scheme taken: the desktop names a scheme's handler by the MIME
// type "x-scheme-handler/<scheme>", whose subtype holds at most 127
// characters.
inline constexpr std::size_t kMaxUrlSchemeLength = 127;

// Whether `scheme` is a URL scheme: a letter, then letters, digits, "+", "-"
// and ".", at most kMaxUrlSchemeLength characters.
bool isUrlScheme(std::string_view scheme);

// The scheme, in lower case, of a URL handed to the program at launch (an
// argument, or the running instance's OpenUrl); none when `argument` does not
// begin with a scheme and ":" (an option, a path).
std::optional<std::string> launchUrlScheme(std::string_view argument);

// Owner and port from the process arguments (the first one, the program path,
// is skipped): "--email=<address>", "--port=<port>" (prefixes in any letter
// case) and start-server URLs, a later argument overriding an earlier one; a
// URL replaces both values. Other arguments are ignored.
ServerArgs commandLineServerArgs(const std::vector<std::string>& arguments);

// Whether `address` may own the server: present, not empty once spaces and
// tabs are trimmed from both ends (line breaks are kept), and not "unknown"
// in any letter case.
bool isValidOwnerAddress(const std::optional<std::string>& address);

// Whether `address` is exactly "unknown" in some letter case, untrimmed.
bool isUnknownAddress(const std::optional<std::string>& address);

}  // namespace veltrix
