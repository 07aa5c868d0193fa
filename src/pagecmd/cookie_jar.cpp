/*
 * Decides whether a cookie's domain belongs to the sign-in by comparing its lower-case form with a
 * fixed list, either whole or as a suffix that follows a dot.
 */
#include "pagecmd/cookie_jar.h"

#include <glib.h>

namespace veltrix {

const std::vector<std::string_view>& signInCookieDomains() {
  static const std::vector<std::string_view> domains = {
      "login.microsoftonline.com", "login.microsoftonline.us", "login.chinacloudapi.cn", "login.microsoft.com",
      "login.live.com",            "login.windows.net",        "aadcdn.msftauth.net",    "msauth.net",
  };
  return domains;
}

bool isSignInCookieDomain(std::string_view domain) {
  g_autofree char* lower = g_ascii_strdown(domain.data(), static_cast<gssize>(domain.size()));
  const std::string_view d(lower);
  for (const std::string_view listed : signInCookieDomains()) {
    if (d == listed) {
      return true;
    }
    // The size check keeps the index of the preceding character in range. That character must be a
    // dot, so "x.msauth.net" matches and "xmsauth.net" does not.
    if (d.size() > listed.size() && d.ends_with(listed) && d[d.size() - listed.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace veltrix
