// The authentication in front of the routes: peer, Host, exempt paths, owner
// and session token, in that order.
#include "session/auth_middleware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http_error.h"
#include "http/json_responder.h"
#include "http/router.h"
#include "server/local_server.h"
#include "session_token_signer.h"
#include "support/server_test_support.h"

namespace veltrix {
namespace {
using boost::asio::awaitable;
using json = nlohmann::json;
namespace ip = boost::asio::ip;

TEST(LoopbackHostTest, OnlyThisMachinesNames) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},          {"LOCALHOST", true},         {" localhost:20101\t", true},
      {"localhost:", true},         {"[::1]", true},             {"[::1]:20101", true},
      {"127.0.0.1", true},          {"127.0.0.2", true},         {"127.1.2.3:8080", true},
      {"localhost:abc", false},     {"::1", false},              {"::1:80", false},
      {"[::1", false},              {"[::1]x", false},           {"[::2]", false},
      {"127.evil.example", false},  {"127.0.0.1.evil", false},   {"127.1", false},
      {"0x7f.0.0.1", false},        {"127.0.0.256", false},      {"1.2.3.4", false},
      {"example.com", false},       {"localhost.", false},       {"", false},
      {"localhost:٢٠", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(AuthMiddleware::isLoopbackHost(c.host), c.loopback);
  }
}

// Sends requests through error conversion and authentication to routes that echo their path. The
// server starts with one registered session but no owner; tests that need to get past the owner
// check call setEmail first.
class AuthMiddlewareTest : public testing::Test {
 protected:
  // One key pair serves the whole suite, so it is generated once and freed after the last test.
  static void SetUpTestSuite() { keys_ = new CryptoKeyPair(CryptoHelper::generateKeyPair()); }
  static void TearDownTestSuite() { delete keys_; }

  AuthMiddlewareTest() {
    auto router = std::make_shared<Router>();
    for (const char* route : {"/api/auth/health", "/api/auth/ping", "/api/app/:action", "/api/application",
                              "/api/notifications", "/api/secret"}) {
      router->get(route, [](HttpRequest& request) -> awaitable<HttpResponse> {
        co_return respond({{"reached", request.path().raw()}}, 200, request);
      });
    }
    server_ = LocalServer::create(0);
    // The session is stored with the public key, so a token passes only if it names this session
    // and was signed with the matching private key.
    server_->sessions().add(kSession, keys_->publicKeyPem);
    // Authentication stands inside the error conversion, so an HttpError thrown by it or by the
    // router would still become an answer.
    chain_ = std::make_unique<MiddlewareChain>(
        std::vector<std::shared_ptr<Middleware>>{std::make_shared<ErrorMiddleware>(),
                                                 std::make_shared<AuthMiddleware>(server_)},
        router);
  }

  static HttpRequest request(const std::string& target, const char* peer = "127.0.0.1") {
    HttpRequest r("GET", target);
    // A null peer leaves the endpoint unset, the case of a connection whose remote address is not
    // known. The authentication must refuse it, not take it for local.
    if (peer) r.peer = ip::tcp::endpoint(ip::make_address(peer), 50000);
    return r;
  }

  HttpResponse send(HttpRequest r) { return test::runCoroutine(chain_->respond(r)); }

  static constexpr const char* kSession = "00112233445566778899aabbccddeeff";
  inline static CryptoKeyPair* keys_ = nullptr;
  std::shared_ptr<LocalServer> server_;
  std::unique_ptr<MiddlewareChain> chain_;
};

// The path is exempt from the owner and token checks, so a 403 can only come from the peer or the
// Host. A missing Host is accepted, and X-Forwarded-For changes the outcome in neither direction.
TEST_F(AuthMiddlewareTest, PeerAndHostComeFirst) {
  server_->setEmail("owner@example.com");
  const struct {
    const char* peer;
    const char* host;
    const char* forwardedFor;
    int status;
  } cases[] = {
      {"10.0.0.5", nullptr, nullptr, 403},
      {nullptr, nullptr, nullptr, 403},
      {"192.168.1.2", "localhost", "127.0.0.1", 403},
      {"127.0.0.1", nullptr, "10.0.0.5", 200},  // judged by the connection, not the header
      {"127.9.8.7", "localhost:1", nullptr, 200},
      {"::1", "[::1]:1", nullptr, 200},
      {"127.0.0.1", "evil.example", nullptr, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer ? c.peer : "(none)") + " " + (c.host ? c.host : "(no host)"));
    HttpRequest r = request("/api/auth/health", c.peer);
    if (c.host) r.addHeader("Host", c.host);
    if (c.forwardedFor) r.addHeader("X-Forwarded-For", c.forwardedFor);
    HttpResponse answer = send(r);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      // A foreign peer gets the connection message even when its Host is "localhost", since the
      // peer is judged first. The invalid Host message needs a local peer, as in the last row.
      EXPECT_EQ(json::parse(answer.body)["error"],
                c.host && std::string(c.host) == "evil.example" ? "Forbidden: invalid Host"
                                                                : "Forbidden: Only local connections are allowed");
    }
  }
}

// No owner is set, so a path that is not exempt stops at 503 before a token is looked for.
// "/api/application" shows that the exemption for "/api/app/" ends at a component boundary, and
// "%70ing" that the decoded path is compared.
TEST_F(AuthMiddlewareTest, ExemptPathsNeedNeitherOwnerNorToken) {
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/api/auth/health?emailHash=x", 200},
      {"/api/app/openwindow", 200},
      {"/api/notifications?token=abc", 200},
      {"/api/auth/ping", 503},
      {"/api/auth/ping/", 503},    // the router's ping too
      {"/api/auth/%70ing", 503},   // likewise
      {"/api/application", 503},
      {"/api/secret", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse answer = send(request(c.target));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(json::parse(answer.body), (json{{"state", "NeedUserInteraction"}}));
    }
  }
}

TEST_F(AuthMiddlewareTest, BearerSessionToken) {
  // Needed to get past the owner check; without it the rows below would answer 503 instead of 401
  // or 200.
  server_->setEmail("owner@example.com");
  const std::string token = test::makeSessionToken(kSession, keys_->privateKeyPem);
  const struct {
    std::string authorization;
    int status;
    const char* error;
  } cases[] = {
      {"Bearer " + token, 200, nullptr},
      {"bearer  " + token, 200, nullptr},
      {"  BEARER " + token + " ", 200, nullptr},
      {"", 401, "Unauthorized: Missing or invalid bearer token"},
      {"Bearer", 401, "Unauthorized: Missing or invalid bearer token"},
      {"Bearer " + token + " more", 401, "Unauthorized: Missing or invalid bearer token"},
      {"Token " + token, 401, "Unauthorized: Missing or invalid bearer token"},
      {"Bearer " + token + "x", 401, "Unauthorized: Invalid session token"},
      {"Bearer " + test::makeSessionToken("ffeeddccbbaa99887766554433221100", keys_->privateKeyPem), 401,
       "Unauthorized: Invalid session token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    HttpRequest r = request("/api/secret");
    // The empty row sends no header at all rather than an empty one.
    if (!c.authorization.empty()) r.addHeader("Authorization", c.authorization);
    HttpResponse answer = send(r);
    EXPECT_EQ(answer.status, c.status);
    if (c.error) {
      EXPECT_EQ(json::parse(answer.body), (json{{"error", c.error}}));
    }
  }
  // Only the first Authorization header counts.
  HttpRequest twice = request("/api/secret");
  // The valid token comes second, so a search through all the headers would let this request in.
  twice.addHeader("Authorization", "Bearer nonsense");
  twice.addHeader("Authorization", "Bearer " + token);
  EXPECT_EQ(send(twice).status, 401);
}

TEST_F(AuthMiddlewareTest, WithoutItsServerOnlyExemptPathsPass) {
  server_->setEmail("owner@example.com");
  const std::string token = test::makeSessionToken(kSession, keys_->privateKeyPem);
  // Drops the fixture's reference to the server. The middleware was given the same pointer, so it
  // must not keep the server alive, or the valid token below would still be accepted.
  server_.reset();
  EXPECT_EQ(send(request("/api/auth/health")).status, 200);
  HttpRequest r = request("/api/secret");
  r.addHeader("Authorization", "Bearer " + token);
  HttpResponse answer = send(r);
  // A server that is gone answers like one without an owner: the same 503 and state, decided
  // before the token is judged.
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(json::parse(answer.body), (json{{"state", "NeedUserInteraction"}}));
}

}  // namespace
}  // namespace veltrix
