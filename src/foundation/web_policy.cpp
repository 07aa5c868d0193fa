/*
 * Sorts URLs by scheme and web origin to decide where a navigation or a new window may go.
 * scheme() is a cheap prefix scan that does not parse the URL, and the classify methods start from
 * it. Only when the host matters does parseUri() run, for webOrigin() and isSignInPage(). Origins
 * are compared as plain strings, so both sides must come from origin(), which brings case, default
 * ports and IPv6 brackets to one form.
 */
#include "foundation/web_policy.h"

#include <glib.h>

#include <memory>
#include <string>
#include <unordered_set>

#include "foundation/text.h"

namespace veltrix {
namespace {

constexpr std::size_t kMaxSchemeLength = 32;

// unique_ptr calls this only for a non-null pointer, so a failed parse needs no special case.
struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

// Entries must be in lower case, since lookups use the lower-cased result of scheme(). An empty
// scheme is not in the table and so never matches.
const std::unordered_set<std::string>& shellSchemes() {
  static const std::unordered_set<std::string> kSchemes = {
      "ms-word",    "ms-powerpoint", "ms-excel", "ms-visio",  "ms-access",  "ms-project", "ms-publisher",
      "ms-spd",     "ms-infopath",   "mailto",   "odopen",    "ms-onenote", "ms-outlook",
  };
  return kSchemes;
}

// Whole host names, compared exactly after lower-casing: a subdomain of an entry does not match.
const std::unordered_set<std::string>& signInHosts() {
  static const std::unordered_set<std::string> kHosts = {
      "login.microsoftonline.com",         // public cloud
      "login.microsoftonline.us",          // US government cloud
      "login.partner.microsoftonline.cn",  // China cloud, partner-operated
      "login.microsoft.com",               // alternative Microsoft sign-in host
      "login.live.com",                    // consumer (Microsoft account)
      "login.windows.net",                 // legacy Windows sign-in host
  };
  return kHosts;
}

using text::lowerCase;

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool isSchemeCharacter(unsigned char c) {
  return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
}

// Parses with GLib's RFC 3986 parser; the text must not hold a NUL, which
// would silently cut it short.
GUriPtr parseUri(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return nullptr;
  // A string_view need not end in a NUL, which the C parser relies on.
  std::string copy(url);
  return GUriPtr(g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr));
}

}  // namespace

std::string WebPolicy::scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > kMaxSchemeLength) return {};
  std::string_view candidate = url.substr(0, colon);
  if (!g_ascii_isalpha(static_cast<unsigned char>(candidate.front()))) return {};
  for (char c : candidate) {
    // A non-ASCII byte fails here too, so the length check above counts scalars.
    if (!isSchemeCharacter(static_cast<unsigned char>(c))) return {};
  }
  return lowerCase(candidate);
}

std::string WebPolicy::schemeName(std::string_view url) {
  std::string s = scheme(url);
  return s.empty() ? std::string("(none)") : s;
}

std::optional<std::string> WebPolicy::origin(std::string_view scheme, std::string_view host,
                                             std::optional<std::int64_t> port) {
  std::string lowerScheme = lowerCase(scheme);
  std::string lowerHost = lowerCase(host);
  if (!isWebScheme(lowerScheme) || lowerHost.empty()) return std::nullopt;
  // A colon in a host means an IPv6 address. GUri hands it over without brackets, so "::1" becomes
  // "[::1]"; a host that already has them is left alone.
  if (lowerHost.find(':') != std::string::npos && lowerHost.front() != '[') {
    lowerHost = "[" + lowerHost + "]";
  }
  std::int64_t defaultPort = lowerScheme == "https" ? 443 : 80;
  std::string result = lowerScheme + "://" + lowerHost;
  if (port && *port != 0 && *port != defaultPort) result += ":" + std::to_string(*port);
  return result;
}

std::optional<std::string> WebPolicy::webOrigin(std::string_view url) {
  // Turns away other schemes before the cost of a parse.
  if (!isWebScheme(scheme(url))) return std::nullopt;
  GUriPtr uri = parseUri(url);
  if (!uri) return std::nullopt;
  std::string parsedScheme = lowerCase(g_uri_get_scheme(uri.get()));
  if (!isWebScheme(parsedScheme)) return std::nullopt;
  // GUri keeps "user:password" together; any user information, even an empty
  // one ("https://@host/"), counts as credentials.
  if (g_uri_get_userinfo(uri.get()) != nullptr) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return std::nullopt;
  int port = g_uri_get_port(uri.get());
  // GUri reports a missing port as -1, which becomes no port here.
  return origin(parsedScheme, host, port < 0 ? std::nullopt : std::optional<std::int64_t>(port));
}

bool WebPolicy::isAppPage(std::string_view url, const std::optional<std::string>& appOrigin) {
  // Without a known origin no page counts as the application's own, so classifyNavigation() sends
  // web URLs to the browser.
  if (!appOrigin || appOrigin->empty()) return false;
  std::optional<std::string> own = webOrigin(url);
  return own && *own == *appOrigin;
}

bool WebPolicy::isSignInPage(std::string_view url) {
  // Plain http is refused even for a listed host.
  if (scheme(url) != "https") return false;
  GUriPtr uri = parseUri(url);
  if (!uri || g_uri_get_userinfo(uri.get()) != nullptr) return false;
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return false;
  return signInHosts().count(lowerCase(host)) > 0;
}

bool WebPolicy::isShellScheme(std::string_view url) { return shellSchemes().count(scheme(url)) > 0; }

WebPolicy::Navigation WebPolicy::classifyNavigation(std::string_view url,
                                                    const std::optional<std::string>& appOrigin) {
  constexpr std::string_view kBlank = "about:blank";
  // The sizes are compared first, so only the exact text passes, in any case. "about:blank#x" goes
  // on to the scheme checks and ends in refuse.
  if (url.size() == kBlank.size() && g_ascii_strncasecmp(url.data(), kBlank.data(), kBlank.size()) == 0) {
    return Navigation::allow;
  }
  std::string s = scheme(url);
  if (isWebScheme(s)) {
    return isAppPage(url, appOrigin) ? Navigation::allow : Navigation::openInBrowser;
  }
  if (shellSchemes().count(s) > 0) return Navigation::openExternally;
  return Navigation::refuse;
}

// Takes no application origin, so even the application's own pages leave through openExternally,
// and "about:blank" is refused.
WebPolicy::NewWindow WebPolicy::classifyNewWindow(std::string_view url) {
  std::string s = scheme(url);
  if (isWebScheme(s) || shellSchemes().count(s) > 0) return NewWindow::openExternally;
  return NewWindow::refuse;
}

}  // namespace veltrix
