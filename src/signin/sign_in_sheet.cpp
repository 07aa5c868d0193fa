/*
 * Decides whether a URL has arrived at the redirect URI by splitting both into normalised parts
 * and comparing those, so a query or fragment added to the URL does not prevent a match.
 */
#include "signin/sign_in_sheet.h"

#include <glib.h>

#include "foundation/text.h"

namespace veltrix {
namespace {

struct Parts {
  std::string scheme;
  std::string host;
  int port = -1;
  std::string path;
};

std::optional<Parts> split(std::string_view text) {
  const std::string owned(text);
  g_autofree char* scheme = nullptr;
  g_autofree char* host = nullptr;
  g_autofree char* path = nullptr;
  gint port = -1;
  if (!g_uri_split(owned.c_str(), G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, &port, &path, nullptr, nullptr,
                   nullptr) ||
      scheme == nullptr) {
    return std::nullopt;
  }
  Parts parts{text::lowerCase(scheme), host ? text::lowerCase(host) : std::string(), port, path ? path : ""};
  if (parts.path.empty()) parts.path.push_back('/');
  // A missing port takes its scheme's default, so https without a port equals https with 443;
  // other schemes keep -1.
  if (parts.port == -1) parts.port = parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : -1;
  return parts;
}

}  // namespace

bool reachesRedirectUri(std::string_view url, std::string_view redirectUri) {
  const auto target = split(url);
  const auto redirect = split(redirectUri);
  if (!target || !redirect || target->scheme != redirect->scheme) return false;
  // With a scheme other than http or https, equal schemes suffice; host and path are not compared.
  if (redirect->scheme != "http" && redirect->scheme != "https") return true;
  return target->host == redirect->host && target->port == redirect->port && target->path == redirect->path;
}

}  // namespace veltrix
