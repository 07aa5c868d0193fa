#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix::net {

// The way out for one request: the proxies to try, in order, as libcurl
// takes them ("http://proxy:3128", "socks5h://proxy:1080"), where an empty
// text is a direct connection. A route without entries leaves the choice to
// libcurl (its http_proxy-style environment variables): the route where the
// desktop has no proxy resolver at all.
struct ProxyRoute {
  std::vector<std::string> proxies;

  static ProxyRoute direct() { return ProxyRoute{{std::string()}}; }
  bool leftToLibcurl() const { return proxies.empty(); }
  bool operator==(const ProxyRoute&) const = default;
  // For the log: "direct", "through http://proxy:3128, then direct",
  // "the environment's"; no user information ever.
  std::string describe() const;
};

// A proxy URI as GIO's GProxyResolver names it ("direct://",
// "http://user:pw@proxy:3128", "socks://proxy:1080", ...) in libcurl's
// form: "" for direct; socks URIs ask the proxy to resolve the host name, as
// GIO's own socks connections do. None for a kind libcurl cannot use.
std::optional<std::string> curlProxyFor(std::string_view gioUri);

// The route of a GIO answer: each usable entry in its order, duplicates
// dropped; an answer with nothing usable is direct.
ProxyRoute routeFromGio(const std::vector<std::string>& gioUris);

// A host that never goes through a proxy: "localhost" and its subdomains,
// 127.0.0.0/8, ::1 (with or without brackets).
bool isLoopbackHost(std::string_view host);

// `proxy` without user information ("http://u:p@h:1" -> "http://h:1").
std::string withoutUserInfo(std::string_view proxy);

// scheme://host:port of a proxy URL, the key its credentials are kept under
// ("http://proxy.corp:3128"); the scheme's port when it names none.
std::string proxyKey(std::string_view proxy);

// Whether `host` matches one of the patterns of a host list such as
// "*.corp.example.com, files.example.org": "*." matches the domain and any
// subdomain (as libsoup's trusted URIs do for the page), anything else the
// exact name; case does not count.
// Separators: comma, space, semicolon.
bool hostMatchesList(std::string_view host, std::string_view patterns);

}  // namespace veltrix::net
