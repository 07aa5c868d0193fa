// Guards the user's Kerberos ticket: the app's own downloads offer it (Negotiate)
// to the hosts that the managed setting lists, without asking anyone, and to
// no other host, though that host too would take it, nor after a redirect
// to one. A real KDC and apache
// with mod_auth_gssapi, in a private network namespace (see kerberos_realm.h).

#include <gtest/gtest.h>

#include "kerberos_realm.h"
#include "net/http_client.h"
#include "scripted_sign_in.h"
#include "support/log_lines.h"

namespace veltrix::net {
namespace {
using test::describe;
using test::KerberosRealm;
using test::ScopedEnv;
using test::ScriptedSignIn;

class KerberosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = KerberosRealm::unavailable()) GTEST_SKIP() << *why;
  }
};

TEST_F(KerberosTest, OnlyListedHostsGetTheUsersTicket) {
  // Straight to the host, whatever the machine's own proxy settings say.
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv http("http_proxy", std::nullopt);
  ScopedEnv noProxy("no_proxy", std::nullopt);
  KerberosRealm realm;

  // Both names reach the same apache, which takes a ticket for either.
  // A listed host's redirect to another host must not carry the ticket along;
  // nor does a listed host get it before it asks (its redirect is public).
  static constexpr struct {
    const char* setting;
    const char* host;
    const char* folder;
    bool getsIn;
  } kCases[] = {
      {"localhost", "localhost", "/private/", true},
      {"*.corp.test, localhost", "localhost", "/private/", true},
      {"localhost", "127.0.0.1", "/private/", false},
      {"", "localhost", "/private/", false},
      {"*.localhost.evil.test", "localhost", "/private/", false},
      {"localhost.evil.test", "localhost", "/private/", false},
      {"localhost", "localhost", "/to-address/", false},
      {"localhost", "127.0.0.1", "/to-name/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("setting '") + c.setting + "', " + KerberosRealm::fileUrl(c.host, c.folder));
    const std::size_t before = realm.accessLog().size();
    test::ScopedLogLines log;
    // Nobody should be asked.
    auto signIn = std::make_shared<ScriptedSignIn>();
    HttpClient::Options options;
    options.negotiateHosts = c.setting;
    options.proxySignIn = signIn;
    auto client = HttpClient::create(options);
    HttpRequest request;
    request.url = KerberosRealm::fileUrl(c.host, c.folder);
    request.schemes = Scheme::HttpAndHttps;
    request.connectTimeout = std::chrono::seconds(5);
    const auto result = client->perform(request);
    client.reset();

    const auto* response = std::get_if<HttpResponse>(&result);
    ASSERT_NE(response, nullptr) << describe(result);
    EXPECT_TRUE(signIn->asked().empty());
    // apache logs a request after it has answered: wait for the last line.
    const std::string last = c.getsIn ? "200 user=" + realm.principal() + " negotiate=1 GET /private/report.txt"
                                      : "401 user=- negotiate=- GET /private/report.txt";
    std::string seen;
    const bool logged = test::waitFor([&] {
      seen = realm.logSince(before);
      return seen.find(last) != std::string::npos;
    });
    EXPECT_TRUE(logged) << seen;
    if (c.getsIn) {
      EXPECT_EQ(response->status, 200) << describe(result) << "\n" << realm.apacheErrors();
      EXPECT_EQ(response->body, KerberosRealm::kContents);
    } else {
      // apache asked for Negotiate and the client answered nothing.
      EXPECT_EQ(response->status, 401) << describe(result);
      EXPECT_EQ(seen.find("negotiate=1"), std::string::npos) << seen;
      EXPECT_EQ(seen.find(realm.principal()), std::string::npos) << seen;
    }
    // The ticket's token is a credential: no log line of the app's holds it.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Negotiate "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace veltrix::net
