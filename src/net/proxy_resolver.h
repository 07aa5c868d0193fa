#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::net {

// Where the desktop says a URL's requests go: the port the HTTP client asks
// for each request's route, so that its requests take the way out the page
// takes.
//
// Threads: lookup() blocks (a PAC script may be fetched and run) and is
// called on the client's own resolver thread, never on the main thread; one
// call at a time.
class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // The proxy URIs for `url` in the order to try them, as GIO names them
  // ("direct://", "http://proxy:3128", "socks5://proxy:1080", ...). None
  // when this desktop has no resolver of its own: libcurl's environment
  // variables decide then. A resolver that fails answers {"direct://"}.
  virtual std::optional<std::vector<std::string>> lookup(const std::string& url) = 0;
};

// GIO's default GProxyResolver, the one WebKit's network process asks too:
// GNOME's settings (manual, or automatic from a PAC address), else libproxy
// (the environment, other desktops' settings), in GIO's order. None from
// lookup() when GIO has no resolver module (glib-networking missing).
std::shared_ptr<ProxyResolver> makeGioProxyResolver();

}  // namespace veltrix::net
