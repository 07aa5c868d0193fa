// Guards the hosts the page may give the user's Kerberos ticket: the managed
// list in libsoup's form, and no list that would trust every host.

#include <gtest/gtest.h>

#include "appcore/negotiate_hosts_setting.h"

namespace veltrix {
namespace {

TEST(NegotiateHostsTest, ManagedListInLibsoupsForm) {
  static constexpr struct {
    const char* hosts;
    const char* uris;
  } kCases[] = {
      {"*.corp.example.com", "https://.corp.example.com,http://.corp.example.com"},
      {"Files.Example.org, *.corp.test", "https://files.example.org,http://files.example.org,https://.corp.test,http://.corp.test"},
      // libsoup trusts every https host when the list is empty or unreadable:
      // nothing listed must stay nothing trusted.
      {"", "https://negotiate-nobody.invalid"},
      {" , ;", "https://negotiate-nobody.invalid"},
      {"*", "https://negotiate-nobody.invalid"},
      // An entry cannot end the list early or add an address of its own.
      {"evil.test/,https://all", "https://negotiate-nobody.invalid"},
      {"a.test,evil.test@x", "https://a.test,http://a.test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hosts);
    EXPECT_EQ(soupTrustedUris(c.hosts), c.uris);
  }
}

}  // namespace
}  // namespace veltrix
