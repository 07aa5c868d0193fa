// Guards the way out of a company network: every request takes the route the
// desktop gives the page (the environment, GNOME's manual settings, a PAC
// file), through a real squid whose access log shows it, with the next
// proxy tried when one is down and an excluded host reached directly; a
// proxy's Basic sign-in asked for once and asked again when refused; and a
// CA the computer does not trust named in the error. Each test
// runs in a private network namespace (see company_network.h), where the
// origin's names resolve nowhere but in the proxy.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "company_network.h"
#include "net/http_client.h"
#include "scripted_sign_in.h"
#include "support/log_lines.h"

namespace veltrix::net {
namespace {
using test::CompanyNetwork;
using test::describe;
using test::ScopedEnv;
using test::ScriptedSignIn;

class CompanyProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CompanyNetwork::unavailable()) GTEST_SKIP() << *why;
  }

  void enter(CompanyNetwork::Options options = {}) { network_.emplace(std::move(options)); }

  std::unique_ptr<HttpClient> client(bool trustOrigin = true, std::shared_ptr<ProxySignIn> signIn = nullptr) {
    HttpClient::Options options;
    if (trustOrigin) options.extraCaFile = network_->caFile();
    options.proxySignIn = std::move(signIn);
    return HttpClient::create(options);
  }

  static HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.schemes = Scheme::HttpAndHttps;
    request.connectTimeout = std::chrono::seconds(5);
    return request;
  }

  // The answer's body, or a failure that says what went wrong.
  static std::string body(const HttpResult& result) {
    const auto* response = std::get_if<HttpResponse>(&result);
    if (!response) return describe(result);
    return response->status == 200 ? response->body : describe(result);
  }

  std::optional<CompanyNetwork> network_;
};

TEST_F(CompanyProxyTest, EnvironmentProxyWhereTheDesktopSetsNothing) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv noProxy("no_proxy", std::nullopt);
  enter();
  // The environment's proxy with credentials that squid ignores here: they
  // must not reach any log line.
  ScopedEnv http("http_proxy", "http://user:s3cret@127.0.0.1:3128");
  ScopedEnv https("https_proxy", "http://user:s3cret@127.0.0.1:3128");
  test::ScopedLogLines log;
  auto http1 = client();
  EXPECT_EQ(body(http1->perform(get("https://files.corp.test:8443/file/a"))), "contents of a");
  EXPECT_EQ(body(http1->perform(get("http://files.corp.test:8080/file/b"))), "contents of b");
  // squid logs a tunnel when it closes: the client keeps it open until it goes.
  http1.reset();
  EXPECT_TRUE(network_->waitProxied("CONNECT files.corp.test:8443"));
  EXPECT_TRUE(network_->waitProxied("GET http://files.corp.test:8080/file/b"));
  EXPECT_TRUE(log.contains("HTTP: requests to files.corp.test go through http://127.0.0.1:3128"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(CompanyProxyTest, WithoutTheProxyTheOutsideIsOutOfReach) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ScopedEnv http("http_proxy", std::nullopt);
  ScopedEnv https("https_proxy", std::nullopt);
  enter();
  auto result = client()->perform(get("https://files.corp.test:8443/file/a"));
  ASSERT_TRUE(std::holds_alternative<HttpError>(result)) << describe(result);
  EXPECT_FALSE(network_->proxied("files.corp.test"));
}

// GNOME's settings, as GIO reads them for WebKit: a fresh client for each
// case, so that no route is remembered from the one before.
TEST_F(CompanyProxyTest, GnomeManualAndAutomaticSettings) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  ScopedEnv http("http_proxy", std::nullopt);
  ScopedEnv https("https_proxy", std::nullopt);
  const bool haveBus = g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
  enter();
  // The first proxy of the PAC file's list is down: the second carries on.
  test::writeFile(network_->folder() / "proxy.pac",
                  "function FindProxyForURL(url, host) {\n"
                  "  if (host == \"192.0.2.10\") return \"DIRECT\";\n"
                  "  return \"PROXY 127.0.0.1:3999; PROXY 127.0.0.1:3128\";\n"
                  "}\n");
  g_autoptr(GSettings) proxy = g_settings_new("org.gnome.system.proxy");
  g_autoptr(GSettings) httpProxy = g_settings_new("org.gnome.system.proxy.http");
  g_autoptr(GSettings) httpsProxy = g_settings_new("org.gnome.system.proxy.https");
  for (GSettings* settings : {httpProxy, httpsProxy}) {
    g_settings_set_string(settings, "host", "127.0.0.1");
    g_settings_set_int(settings, "port", CompanyNetwork::kProxyPort);
  }
  const char* ignored[] = {"localhost", "127.0.0.0/8", CompanyNetwork::kOriginAddress, nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", ignored);
  const std::string pacUrl = "file://" + (network_->folder() / "proxy.pac").string();

  static constexpr struct {
    const char* name;
    const char* mode;
    const char* url;
    const char* logged;  // nullptr: direct, never through the proxy
  } kCases[] = {
      {"manual, https", "manual", "https://files.corp.test:8443/file/manual-s", "CONNECT files.corp.test:8443"},
      {"manual, http", "manual", "http://keys.corp.test:8080/file/manual", "GET http://keys.corp.test:8080/file/manual"},
      {"manual, excluded host", "manual", "https://192.0.2.10:8443/file/excluded", nullptr},
      {"PAC, first proxy down", "auto", "http://files.corp.test:8080/file/pac", "GET http://files.corp.test:8080/file/pac"},
      {"PAC, direct", "auto", "https://192.0.2.10:8443/file/pac-direct", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.mode) == "auto" && !haveBus) {
      ADD_FAILURE() << "PAC files are run by glib-pacrunner on the session bus, and this test has none";
      continue;
    }
    g_settings_set_string(proxy, "mode", c.mode);
    g_settings_set_string(proxy, "autoconfig-url", pacUrl.c_str());
    test::ScopedLogLines log;
    const std::string url = c.url;
    const std::string name = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(body(client()->perform(get(url))), "contents of " + name);
    if (c.logged) {
      EXPECT_TRUE(network_->waitProxied(c.logged));
    } else {
      EXPECT_FALSE(network_->proxied(name));
      EXPECT_TRUE(log.contains("HTTP: requests to 192.0.2.10 go direct"));
    }
  }
}

TEST_F(CompanyProxyTest, BasicSignInAskedOnceAndAgainWhenRefused) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  enter({.basicUser = std::pair<std::string, std::string>{"alice", "correct horse"}});
  ScopedEnv http("http_proxy", network_->proxy());
  ScopedEnv https("https_proxy", network_->proxy());
  test::ScopedLogLines log;

  // A wrong password first: the proxy refuses it and the user is asked again.
  auto signIn = std::make_shared<ScriptedSignIn>(std::vector<std::optional<ProxyCredentials>>{
      ProxyCredentials{"alice", "wrong"}, ProxyCredentials{"alice", "correct horse"}});
  auto http1 = client(true, signIn);
  EXPECT_EQ(body(http1->perform(get("https://files.corp.test:8443/file/first"))), "contents of first");
  EXPECT_EQ(signIn->asked(), (std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:3128", false},
                                                                         {"http://127.0.0.1:3128", true}}));
  // A burst afterwards, https and http alike, asks nobody.
  std::vector<std::future<HttpResult>> burst;
  for (int i = 0; i < 6; ++i) {
    const std::string url = (i % 2 ? "http://files.corp.test:8080/file/" : "https://files.corp.test:8443/file/") +
                            std::to_string(i);
    burst.push_back(std::async(std::launch::async, [&http1, url] { return http1->perform(get(url)); }));
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(body(burst[i].get()), "contents of " + std::to_string(i));
  EXPECT_EQ(signIn->asked().size(), 2u);
  EXPECT_TRUE(network_->waitProxied("alice"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }

  // A new client (the app started again) with a burst at once: one question
  // for all of them.
  auto once = std::make_shared<ScriptedSignIn>(
      std::vector<std::optional<ProxyCredentials>>{ProxyCredentials{"alice", "correct horse"}});
  auto http2 = client(true, once);
  std::vector<std::shared_ptr<std::promise<HttpResult>>> answers;
  for (int i = 0; i < 5; ++i) {
    auto promise = std::make_shared<std::promise<HttpResult>>();
    answers.push_back(promise);
    http2->start(get("https://files.corp.test:8443/file/b" + std::to_string(i)),
                 [promise](HttpResult r) { promise->set_value(std::move(r)); });
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(body(answers[i]->get_future().get()), "contents of b" + std::to_string(i));
  EXPECT_EQ(once->asked().size(), 1u);
}

TEST_F(CompanyProxyTest, CancelledSignInFailsClearlyAndWritesNothing) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  enter({.basicUser = std::pair<std::string, std::string>{"alice", "correct horse"}});
  ScopedEnv https("https_proxy", network_->proxy());
  ScopedEnv http("http_proxy", network_->proxy());
  auto cancel = std::make_shared<ScriptedSignIn>(std::vector<std::optional<ProxyCredentials>>{std::nullopt});
  auto http1 = client(true, cancel);
  for (const char* url : {"https://files.corp.test:8443/file/x", "http://files.corp.test:8080/file/x"}) {
    SCOPED_TRACE(url);
    auto request = get(url);
    request.destination = network_->folder() / "download";
    auto result = http1->perform(request);
    const auto* failed = std::get_if<HttpError>(&result);
    ASSERT_TRUE(failed) << describe(result);
    EXPECT_EQ(failed->message, "the proxy http://127.0.0.1:3128 asks for a sign-in, and none was given");
    EXPECT_FALSE(std::filesystem::exists(network_->folder() / "download"));
  }
  // Without anyone to ask, the proxy's refusal is the error.
  auto result = client()->perform(get("https://files.corp.test:8443/file/y"));
  ASSERT_TRUE(std::holds_alternative<HttpError>(result));
  EXPECT_NE(std::get<HttpError>(result).message.find("asks for a sign-in"), std::string::npos);
}

// Through a tunnel the proxy does not open (company_resigning_proxy_test.cpp has
// the proxy that does), the origin's own CA.
TEST_F(CompanyProxyTest, UntrustedCaNamedWithTheHost) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  enter();
  ScopedEnv https("https_proxy", network_->proxy());
  test::ScopedLogLines log;
  const std::string expected =
      "files.corp.test: the certificate is issued by 'Example Origin CA', which this computer does not trust";
  auto request = get("https://files.corp.test:8443/file/secret");
  request.destination = network_->folder() / "download";
  auto result = client(false)->perform(request);
  const auto* failed = std::get_if<HttpError>(&result);
  ASSERT_TRUE(failed) << describe(result);
  EXPECT_EQ(failed->kind, HttpErrorKind::Tls);
  EXPECT_EQ(failed->message, expected);
  EXPECT_TRUE(log.contains(expected));
  EXPECT_FALSE(std::filesystem::exists(network_->folder() / "download"));
  // With the CA in the trust store, the same request goes through.
  EXPECT_EQ(body(client(true)->perform(get("https://files.corp.test:8443/file/secret"))), "contents of secret");
}

}  // namespace
}  // namespace veltrix::net
