// Guards the user's Kerberos ticket at a company proxy: a real squid that asks
// for Negotiate (its negotiate_kerberos_auth helper) gets the user's ticket
// from the app's own downloads without anyone being asked, and its access log
// names the user; without a ticket nothing is answered silently: the sign-in
// stand-in is asked and, given nothing, the request fails saying so. The KDC
// (kerberos_realm.h) and the company network (company_network.h) share one
// private network namespace.

#include <gtest/gtest.h>

#include "company_network.h"
#include "kerberos_realm.h"
#include "net/http_client.h"
#include "scripted_sign_in.h"
#include "support/log_lines.h"

namespace veltrix::net {
namespace {
using test::CompanyNetwork;
using test::describe;
using test::KerberosRealm;
using test::ScopedEnv;
using test::ScriptedSignIn;

TEST(CompanyNegotiateTest, ProxyGetsTheUsersTicketSilentlyAndNothingWithoutOne) {
  if (auto why = KerberosRealm::unavailable()) GTEST_SKIP() << *why;
  if (auto why = CompanyNetwork::negotiateUnavailable()) GTEST_SKIP() << *why;
  if (access("/usr/bin/kdestroy", X_OK) != 0) GTEST_SKIP() << "/usr/bin/kdestroy is missing (krb5-user)";
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv noProxy("no_proxy", std::nullopt);
  KerberosRealm realm({CompanyNetwork::kOriginAddress});
  // The proxy is reached as 127.0.0.1: libcurl asks for a ticket to
  // HTTP/127.0.0.1, and squid's helper accepts that service only.
  const std::string service = std::string("HTTP/127.0.0.1@") + KerberosRealm::kRealm;
  CompanyNetwork network({.negotiate = std::pair{realm.serviceKeytab("HTTP/127.0.0.1", "proxy.keytab", "proxy"), service},
                          .ownNetwork = false});
  ScopedEnv http("http_proxy", network.proxy());
  ScopedEnv https("https_proxy", network.proxy());

  auto makeClient = [&](std::shared_ptr<ProxySignIn> signIn) {
    HttpClient::Options options;
    options.extraCaFile = network.caFile();
    options.proxySignIn = std::move(signIn);
    // The proxy's ticket is not the hosts' business: no host is listed.
    return HttpClient::create(options);
  };
  auto get = [](std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.schemes = Scheme::HttpAndHttps;
    request.connectTimeout = std::chrono::seconds(5);
    return request;
  };

  // With the ticket: plain http and a tunnel alike, nobody asked.
  {
    test::ScopedLogLines log;
    auto nobody = std::make_shared<ScriptedSignIn>();
    auto client = makeClient(nobody);
    static constexpr struct {
      const char* url;
      const char* logged;
    } kCases[] = {
        {"http://files.corp.test:8080/file/ticket", "GET http://files.corp.test:8080/file/ticket"},
        {"https://files.corp.test:8443/file/tunnel", "CONNECT files.corp.test:8443"},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.url);
      auto request = get(c.url);
      const std::string name = request.url.substr(request.url.rfind('/') + 1);
      request.destination = network.folder() / ("download-" + name);
      const auto result = client->perform(request);
      const auto* response = std::get_if<HttpResponse>(&result);
      ASSERT_NE(response, nullptr) << describe(result) << "\n" << network.squidErrors();
      EXPECT_EQ(response->status, 200) << describe(result) << "\n" << network.squidErrors();
      EXPECT_EQ(test::readFile(*request.destination), "contents of " + name);
    }
    // squid logs a tunnel when it closes: the client keeps it open until it goes.
    client.reset();
    EXPECT_TRUE(nobody->asked().empty());
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.logged);
      // The request's line names the user the ticket is for.
      std::string seen;
      const bool logged = test::waitFor(
          [&] {
            seen.clear();
            for (const auto& line : network.accessLog()) {
              seen += line + "\n";
              if (line.find(c.logged) != std::string::npos && line.find(realm.principal()) != std::string::npos &&
                  line.find("/200 ") != std::string::npos) {
                return true;
              }
            }
            return false;
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(logged) << seen;
    }
    // The ticket's token is a credential: no log line of the app's holds it.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Negotiate "), std::string::npos) << line;
  }

  // Without a ticket: the proxy keeps refusing, the stand-in is asked once
  // and, cancelling, gets a clear error; nothing is written.
  realm.signOut();
  const std::size_t before = network.accessLog().size();
  auto cancel = std::make_shared<ScriptedSignIn>(std::vector<std::optional<ProxyCredentials>>{std::nullopt});
  auto client = makeClient(cancel);
  auto request = get("http://files.corp.test:8080/file/no-ticket");
  request.destination = network.folder() / "download-no-ticket";
  const auto result = client->perform(request);
  const auto* failed = std::get_if<HttpError>(&result);
  ASSERT_NE(failed, nullptr) << describe(result);
  EXPECT_EQ(failed->message, "the proxy http://127.0.0.1:3128 asks for a sign-in, and none was given");
  EXPECT_EQ(cancel->asked(), (std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:3128", false}}));
  EXPECT_FALSE(std::filesystem::exists(*request.destination));
  client.reset();
  // squid saw the request and let nobody through.
  std::string seen;
  EXPECT_TRUE(test::waitFor(
      [&] {
        seen.clear();
        const auto lines = network.accessLog();
        for (std::size_t i = before; i < lines.size(); ++i) seen += lines[i] + "\n";
        return seen.find("/407 ") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << seen;
  EXPECT_EQ(seen.find(realm.principal()), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/200 "), std::string::npos) << seen;
}

}  // namespace
}  // namespace veltrix::net
