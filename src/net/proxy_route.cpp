/*
 * Translates the proxy URIs GIO gives into the form libcurl takes, and compares proxies and hosts
 * as text, without any name lookup. routeFromGio() passes each URI through curlProxyFor() and
 * keeps the usable ones in order; an empty string in a route means a direct connection.
 * Credentials stay in the route's entries, while describe() and proxyKey() strip them through
 * withoutUserInfo().
 */
#include "net/proxy_route.h"

#include <algorithm>
#include <cctype>

namespace veltrix::net {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "scheme://" and what follows, split; the scheme in lower case.
bool splitScheme(std::string_view uri, std::string& scheme, std::string_view& rest) {
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme = lower(uri.substr(0, colon));
  rest = uri.substr(colon + 3);
  return true;
}

}  // namespace

std::string ProxyRoute::describe() const {
  if (proxies.empty()) return "the environment's";
  std::string text;
  for (const auto& proxy : proxies) {
    if (!text.empty()) text += ", then ";
    text += proxy.empty() ? std::string("direct") : (text.empty() ? "through " : "") + withoutUserInfo(proxy);
  }
  return text;
}

// An empty string means direct and nullopt means unusable, so callers must tell the two apart.
std::optional<std::string> curlProxyFor(std::string_view gioUri) {
  std::string scheme;
  std::string_view rest;
  if (!splitScheme(gioUri, scheme, rest)) return std::nullopt;
  if (scheme == "direct") return std::string();
  // The host part must be there and must not smuggle anything of its own.
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string curlScheme;
  if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") {
    curlScheme = scheme;
  } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
    // With socks5h the proxy resolves the target's host name, where libcurl's plain socks5 would
    // resolve it locally.
    curlScheme = "socks5h";
  } else {
    return std::nullopt;
  }
  return curlScheme + "://" + std::string(authority);
}

ProxyRoute routeFromGio(const std::vector<std::string>& gioUris) {
  ProxyRoute route;
  for (const auto& uri : gioUris) {
    auto proxy = curlProxyFor(uri);
    // A repeat is skipped so that the same proxy is not tried twice; the first position counts.
    if (proxy && std::find(route.proxies.begin(), route.proxies.end(), *proxy) == route.proxies.end()) {
      route.proxies.push_back(std::move(*proxy));
    }
  }
  if (route.proxies.empty()) return ProxyRoute::direct();
  return route;
}

bool isLoopbackHost(std::string_view host) {
  std::string name = lower(host);
  // Brackets around an IPv6 address and one trailing root dot are removed, so "[::1]" and
  // "localhost." are recognised.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted form: four decimal parts, the first 127.
  if (!name.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dot = std::min(name.find('.', start), name.size());
    const std::string_view part(name.data() + start, dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // The part has one to three digits by now, so stoi can neither throw nor overflow.
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    start = dot + 1;
    if (dot == name.size()) break;
  }
  return parts == 4;
}

std::string withoutUserInfo(std::string_view proxy) {
  std::string scheme;
  std::string_view rest;
  if (!splitScheme(proxy, scheme, rest)) {
    const auto at = proxy.rfind('@');
    return std::string(at == std::string_view::npos ? proxy : proxy.substr(at + 1));
  }
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // Searching for the last "@" removes the whole user info even when a password contains an
  // unescaped "@".
  const auto at = authority.rfind('@');
  const std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return scheme + "://" + std::string(hostPort);
}

std::string proxyKey(std::string_view proxy) {
  std::string key = withoutUserInfo(proxy);
  std::string scheme;
  std::string_view rest;
  if (!splitScheme(key, scheme, rest)) return key;
  std::string hostPort(rest.substr(0, rest.find_first_of("/?#")));
  hostPort = lower(hostPort);
  const auto bracket = hostPort.rfind(']');
  const auto colon = hostPort.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address, so "[::1]" has no port while
  // "[::1]:3128" has one.
  const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!hasPort) {
    const char* port = scheme == "https" ? "443" : scheme.starts_with("socks") ? "1080" : "80";
    hostPort += std::string(":") + port;
  }
  return scheme + "://" + hostPort;
}

bool hostMatchesList(std::string_view host, std::string_view patterns) {
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  std::size_t start = 0;
  while (start < patterns.size()) {
    const auto end = std::min(patterns.find_first_of(", ;", start), patterns.size());
    std::string pattern = lower(patterns.substr(start, end - start));
    start = end + 1;
    if (pattern.empty()) continue;
    if (pattern.starts_with("*.")) {
      const std::string suffix = pattern.substr(1);  // ".corp.example.com"
      // "*.corp.example.com" matches "corp.example.com" and "a.corp.example.com" but not
      // "xcorp.example.com", as the suffix keeps its dot. A bare "*." matches nothing.
      if (suffix.size() > 1 && (name == suffix.substr(1) || (name.size() > suffix.size() && name.ends_with(suffix)))) {
        return true;
      }
    } else if (pattern == name) {
      return true;
    }
  }
  return false;
}

}  // namespace veltrix::net
