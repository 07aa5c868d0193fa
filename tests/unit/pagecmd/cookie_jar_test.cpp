#include "pagecmd/cookie_jar.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

TEST(SignInCookieDomainTest, MatchesListedDomainsTheirSubHostsAndDotForms) {
  static const struct {
    const char* domain;
    bool matches;
  } kCases[] = {
      {"login.microsoftonline.com", true},
      {".login.microsoftonline.com", true},
      {"eu.login.microsoftonline.com", true},
      {"LOGIN.MicrosoftOnline.COM", true},
      {"login.live.com", true},
      {"login.windows.net", true},
      {"login.microsoftonline.us", true},
      {"login.chinacloudapi.cn", true},
      {"login.microsoft.com", true},
      {"aadcdn.msftauth.net", true},
      {"msauth.net", true},
      {"aadcdn.msauth.net", true},
      {"evillogin.live.com", false},      // same letters, no "." before them
      {"notmsauth.net", false},
      {"login.live.com.example.org", false},
      {"microsoftonline.com", false},
      {"example.com", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(isSignInCookieDomain(c.domain), c.matches);
  }
  EXPECT_EQ(signInCookieDomains().size(), 8u);
}

}  // namespace
}  // namespace veltrix
