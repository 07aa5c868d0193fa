#include "signin/loopback_redirect.h"

#include <glib.h>

#include "foundation/text.h"

namespace veltrix {

std::optional<LoopbackRedirectUri> portlessLoopback(std::string_view redirectUri) {
  const std::string owned(redirectUri);
  g_autofree char* scheme = nullptr;
  g_autofree char* user = nullptr;
  g_autofree char* host = nullptr;
  g_autofree char* path = nullptr;
  g_autofree char* query = nullptr;
  g_autofree char* fragment = nullptr;
  gint port = -1;
  if (!g_uri_split(owned.c_str(), G_URI_FLAGS_ENCODED, &scheme, &user, &host, &port, &path, &query, &fragment,
                   nullptr)) {
    return std::nullopt;
  }
  if (scheme == nullptr || !text::equalsIgnoringCase(scheme, "http") || host == nullptr || port != -1 ||
      user != nullptr || query != nullptr || fragment != nullptr) {
    return std::nullopt;
  }
  if (!text::equalsIgnoringCase(host, "localhost") && std::string_view(host) != "127.0.0.1") return std::nullopt;
  // An address without a path gets "/".
  return LoopbackRedirectUri{text::lowerCase(host), path != nullptr && *path != '\0' ? path : "/"};
}

std::string loopbackRedirectUri(const LoopbackRedirectUri& uri, int port) {
  return "http://" + uri.host + ":" + std::to_string(port) + uri.path;
}

}  // namespace veltrix
