/*
 * Splits URIs with GLib and compares or rebuilds their parts. Both public checks go through one
 * split, so they agree on letter case and on an empty path.
 */
#include "signin/redirect_uri.h"

#include <glib.h>

#include "foundation/text.h"

namespace veltrix {
namespace {

struct Parts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = -1;       // -1 when the URI names none
  std::string path;    // "/" when empty
  bool user = false;
  bool query = false;
  bool fragment = false;
};

// Percent escapes stay as written (G_URI_FLAGS_ENCODED), so "/a%2Fb" and "/a/b" remain different
// paths. A text without a scheme gives none.
std::optional<Parts> split(std::string_view text) {
  const std::string owned(text);
  g_autofree char* scheme = nullptr;
  g_autofree char* user = nullptr;
  g_autofree char* host = nullptr;
  g_autofree char* path = nullptr;
  g_autofree char* query = nullptr;
  g_autofree char* fragment = nullptr;
  gint port = -1;
  if (!g_uri_split(owned.c_str(), G_URI_FLAGS_ENCODED, &scheme, &user, &host, &port, &path, &query, &fragment,
                   nullptr) ||
      scheme == nullptr) {
    return std::nullopt;
  }
  Parts parts{text::lowerCase(scheme), host ? text::lowerCase(host) : std::string(), port, path ? path : "",
              user != nullptr, query != nullptr, fragment != nullptr};
  if (parts.path.empty()) parts.path.push_back('/');
  return parts;
}

int effectivePort(const Parts& parts) {
  if (parts.port != -1) return parts.port;
  return parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : -1;
}

}  // namespace

bool reachesRedirectUri(std::string_view url, std::string_view redirectUri) {
  const auto target = split(url);
  const auto redirect = split(redirectUri);
  if (!target || !redirect || target->scheme != redirect->scheme) return false;
  // For a custom scheme the scheme alone decides; host and path are not compared.
  if (redirect->scheme != "http" && redirect->scheme != "https") return true;
  return target->host == redirect->host && effectivePort(*target) == effectivePort(*redirect) &&
         target->path == redirect->path;
}

std::optional<LoopbackRedirectUri> portlessLoopback(std::string_view redirectUri) {
  const auto parts = split(redirectUri);
  if (!parts || parts->scheme != "http" || parts->port != -1 || parts->user || parts->query || parts->fragment) {
    return std::nullopt;
  }
  if (parts->host != "localhost" && parts->host != "127.0.0.1") return std::nullopt;
  return LoopbackRedirectUri{parts->host, parts->path};
}

std::string loopbackRedirectUri(const LoopbackRedirectUri& uri, int port) {
  return "http://" + uri.host + ":" + std::to_string(port) + uri.path;
}

}  // namespace veltrix
