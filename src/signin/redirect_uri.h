#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reading redirect URIs: where a navigation or a returned URL lands, and
// which redirect URIs are served on a loopback port of their own. Pure
// functions; callable from any thread.
namespace veltrix {

// Whether a navigation to `url` reaches the redirect URI: the same scheme
// ignoring case; for an http or https redirect URI also the same host
// (ignoring case), port and path.
bool reachesRedirectUri(std::string_view url, std::string_view redirectUri);

// A loopback redirect URI that names no port: the sign-in serves it on a
// free loopback port of its own, and the redirect URI it sends names that
// port, as native applications receive a loopback redirect.
struct LoopbackRedirectUri {
  std::string host;  // "localhost" or "127.0.0.1"
  std::string path;  // "/" when the URI has none
};

// The URI's loopback parts when it is "http" to the host "localhost" or
// "127.0.0.1" (any letter case) with no port, user, query or fragment; none
// for every other URI.
std::optional<LoopbackRedirectUri> portlessLoopback(std::string_view redirectUri);
// "http://<host>:<port><path>".
std::string loopbackRedirectUri(const LoopbackRedirectUri& uri, int port);

}  // namespace veltrix
