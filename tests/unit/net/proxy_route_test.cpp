// Guards how the desktop's answer becomes libcurl's route: which proxy URIs
// are used and in what form, which hosts never see a proxy, that no log line
// or key carries a proxy's credentials, and which hosts may get a Kerberos
// ticket.

#include "net/proxy_route.h"

#include <gtest/gtest.h>

#include "net/tls_problem.h"

namespace veltrix::net {
namespace {

TEST(ProxyRouteTest, GioUrisBecomeCurlProxies) {
  static constexpr struct {
    const char* gio;
    const char* curl;  // nullptr: not usable
  } kCases[] = {
      {"direct://", ""},
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"HTTP://proxy.corp:3128/", "http://proxy.corp:3128"},
      {"https://proxy.corp:443", "https://proxy.corp:443"},
      {"http://user:pw@proxy.corp:3128", "http://user:pw@proxy.corp:3128"},
      // GIO's socks connections let the proxy resolve the name; so does socks5h.
      {"socks://proxy.corp:1080", "socks5h://proxy.corp:1080"},
      {"socks5://proxy.corp:1080", "socks5h://proxy.corp:1080"},
      {"socks4a://proxy.corp:1080", "socks4a://proxy.corp:1080"},
      {"socks4://proxy.corp:1080", "socks4://proxy.corp:1080"},
      {"ftp://proxy.corp:21", nullptr},
      {"http://", nullptr},
      {"proxy.corp:3128", nullptr},
      // A PAC script's answer is the network's: nothing may ride along.
      {"http://proxy.corp:3128\r\nX-Injected: 1", nullptr},
      {"http://proxy corp:3128", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.gio);
    auto proxy = curlProxyFor(c.gio);
    if (c.curl == nullptr) {
      EXPECT_EQ(proxy, std::nullopt);
    } else {
      EXPECT_EQ(proxy, std::optional<std::string>(c.curl));
    }
  }
}

TEST(ProxyRouteTest, RouteKeepsOrderDropsUnusableAndDuplicates) {
  EXPECT_EQ(routeFromGio({"http://a:1", "ftp://x:2", "socks5://b:3", "http://a:1", "direct://"}).proxies,
            (std::vector<std::string>{"http://a:1", "socks5h://b:3", ""}));
  EXPECT_EQ(routeFromGio({}), ProxyRoute::direct());
  EXPECT_EQ(routeFromGio({"ftp://x:2"}), ProxyRoute::direct());
  EXPECT_TRUE(ProxyRoute{}.leftToLibcurl());
  EXPECT_FALSE(ProxyRoute::direct().leftToLibcurl());
}

TEST(ProxyRouteTest, DescriptionsAndKeysNeverHoldCredentials) {
  const ProxyRoute route{{"http://alice:s3cret@proxy.corp:3128", "socks5h://bob:pw@[fd00::1]:1080", ""}};
  const std::string text = route.describe();
  EXPECT_EQ(text, "through http://proxy.corp:3128, then socks5h://[fd00::1]:1080, then direct");
  EXPECT_EQ(ProxyRoute::direct().describe(), "direct");
  EXPECT_EQ(ProxyRoute{}.describe(), "the environment's");
  static constexpr struct {
    const char* proxy;
    const char* key;
  } kKeys[] = {
      {"http://alice:s3cret@Proxy.Corp:3128", "http://proxy.corp:3128"},
      {"http://proxy.corp", "http://proxy.corp:80"},
      {"https://proxy.corp", "https://proxy.corp:443"},
      {"socks5h://u:p@proxy.corp", "socks5h://proxy.corp:1080"},
      {"http://[fd00::1]", "http://[fd00::1]:80"},
      {"http://a:b@c@proxy.corp:8080/", "http://proxy.corp:8080"},
  };
  for (const auto& c : kKeys) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(proxyKey(c.proxy), c.key);
    EXPECT_EQ(withoutUserInfo(c.proxy).find('@'), std::string::npos);
  }
}

TEST(ProxyRouteTest, LoopbackHosts) {
  static constexpr struct {
    const char* host;
    bool loopback;
  } kCases[] = {
      {"localhost", true},   {"LocalHost.", true},    {"files.localhost", true}, {"127.0.0.1", true},
      {"127.1.2.3", true},   {"[::1]", true},         {"::1", true},             {"127.0.0.256", false},
      {"127.0.0", false},    {"127.0.0.1.corp.test", false}, {"localhost.corp.test", false},
      {"192.0.2.10", false}, {"notlocalhost", false}, {"[::2]", false},          {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback);
  }
}

TEST(ProxyRouteTest, NegotiateHostList) {
  static constexpr struct {
    const char* host;
    const char* list;
    bool matches;
  } kCases[] = {
      {"files.corp.example.com", "*.corp.example.com", true},
      {"a.b.corp.example.com", "*.corp.example.com", true},
      {"corp.example.com", "*.corp.example.com", true},
      {"FILES.Corp.Example.com.", "*.corp.example.com", true},
      {"evilcorp.example.com", "*.corp.example.com", false},
      {"corp.example.com.evil.test", "*.corp.example.com", false},
      {"files.example.org", "*.corp.example.com, files.example.org", true},
      {"files.example.org", "*.corp.example.com;files.example.org", true},
      {"x.files.example.org", "files.example.org", false},
      {"files.example.org", "", false},
      {"anything.test", "*", false},
      {"anything.test", "*.", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.list);
    EXPECT_EQ(hostMatchesList(c.host, c.list), c.matches);
  }
}

TEST(TlsProblemTest, WordsNameHostProblemAndIssuer) {
  EXPECT_EQ(certificateProblemText("files.example.com", CertificateProblem::UntrustedIssuer, "Example Inspection CA"),
            "files.example.com: the certificate is issued by 'Example Inspection CA', which this computer does not trust");
  EXPECT_EQ(certificateProblemText("h.test", CertificateProblem::Expired, "CA"),
            "h.test: the certificate issued by 'CA' has expired");
  EXPECT_EQ(certificateProblemText("h.test", CertificateProblem::Other, "", "bad signature"),
            "h.test: the certificate issued by 'an unnamed issuer' cannot be verified (bad signature)");
  // An issuer's name is the server's to choose: it cannot break the line,
  // close the quotes or flood the log.
  const std::string hostile = "Evil'\r\nX-Injected: 1\x1b[31m" + std::string(1000, 'A');
  const std::string text = certificateProblemText("h.test", CertificateProblem::UntrustedIssuer, hostile);
  EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos);
  EXPECT_LT(text.size(), 300u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\''), 2);
}

TEST(TlsProblemTest, CommonNameOfDistinguishedNames) {
  static constexpr struct {
    const char* dn;
    const char* cn;
  } kCases[] = {
      {"CN=Example Inspection CA,O=Example", "Example Inspection CA"},
      {"O=Example,CN=Example Inspection CA", "Example Inspection CA"},
      {"/O=Example/CN=Inspection", "Inspection"},
      {"CN=Example\\, Inc. CA,O=Example", "Example, Inc. CA"},
      {"O=No Common Name", "O=No Common Name"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dn);
    EXPECT_EQ(commonNameOf(c.dn), c.cn);
  }
}

}  // namespace
}  // namespace veltrix::net
