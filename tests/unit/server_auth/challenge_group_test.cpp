// Challenges wait for their keys with others of the same site: the origins
// one party can make up (any subdomain, any port, any letter case) land in
// one group, and text that is no origin cannot pose as a caller without one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/session_handshake.h"

namespace veltrix {
namespace {

TEST(ChallengeGroupTest, OriginsOfOneSiteWaitTogether) {
  const struct {
    const char* name;
    std::optional<std::string> origin;
    const char* group;
  } kCases[] = {
      {"no Origin header", std::nullopt, ""},
      {"an empty Origin is not the absence of one", "", "null"},
      {"an opaque origin", "null", "null"},
      {"a site itself", "https://attacker.example", "https://attacker.example"},
      {"a subdomain", "https://r1.attacker.example", "https://attacker.example"},
      {"a deeper subdomain", "https://a.b.r2.attacker.example", "https://attacker.example"},
      {"a port", "https://r3.attacker.example:8443", "https://attacker.example"},
      {"letter case", "HTTPS://R4.Attacker.EXAMPLE", "https://attacker.example"},
      {"a trailing dot", "https://r5.attacker.example.", "https://attacker.example"},
      {"another scheme is another site", "http://r6.attacker.example", "http://attacker.example"},
      {"another site", "https://addin.example", "https://addin.example"},
      {"a one-label host", "http://localhost:3000", "http://localhost"},
      {"an IPv4 address whole", "http://10.1.2.3:8080", "http://10.1.2.3"},
      {"an IPv6 address whole", "http://[::1]:8080", "http://[::1]"},
      {"a path", "https://attacker.example/page", "null"},
      {"user information", "https://user@attacker.example", "null"},
      {"a port that is no number", "https://attacker.example:x", "null"},
      {"an empty label", "https://r7..attacker.example", "null"},
      {"no host", "https://", "null"},
      {"no scheme", "attacker.example", "null"},
      {"a scheme that is none", "1x://attacker.example", "null"},
      {"an unclosed IPv6 address", "http://[::1", "null"},
      {"a space", "https://attacker.example ", "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionHandshake::challengeGroup(c.origin), c.group);
  }
}

}  // namespace
}  // namespace veltrix
