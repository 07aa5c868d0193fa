// The session handshake and request authentication, driven by an independent
// client (protocol_client.py) against a real server on 127.0.0.1.
#include "session_server.h"

#include "foundation/globals.h"
#include "session/local_protocol.h"

namespace veltrix::test {
namespace {
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST_F(SessionServerTest, HealthFollowsOwnerAndSignIn) {
  auto noOwner = client("health", {"--email", kUser})[0];
  EXPECT_EQ(noOwner["status"], 503);
  EXPECT_EQ(noOwner["body"], (json{{"state", "NeedUserInteraction"}, {"version", Globals::appVersion()}}));
  EXPECT_EQ(noOwner["contentType"], "application/json");

  server_->setEmail("Unknown");
  EXPECT_EQ(client("health", {"--email", "unknown"})[0]["body"].contains("you"), false);

  server_->setEmail("  Grace@Contoso.EXAMPLE\n");
  // The client hashes its own notion of the address (trim, lower-case).
  auto mine = client("health", {"--email", kUser})[0];
  EXPECT_EQ(mine["status"], 200);
  EXPECT_EQ(mine["body"], (json{{"state", "OK"}, {"version", Globals::appVersion()}, {"you", true}}));
  auto upper = LocalProtocol::identityHash(kUser);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(client("health", {"--hash", upper})[0]["body"]["you"], true);
  EXPECT_EQ(client("health", {"--email", "someone@contoso.example"})[0]["body"]["you"], false);
  EXPECT_FALSE(client("health", {"--hash", ""})[0]["body"].contains("you"));

  server_->setSignedIn(false);
  auto signedOut = client("health", {"--email", kUser})[0];
  EXPECT_EQ(signedOut["status"], 503);
  EXPECT_EQ(signedOut["body"]["state"], "NeedUserInteraction");
  EXPECT_EQ(signedOut["body"]["you"], true);
}

TEST_F(SessionServerTest, ChallengeGivesNonceAndKey) {
  auto answer = client("challenge", {"--out", path("challenge.json")})[0];
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["nonceLength"], 44);
  EXPECT_EQ(answer["nonceDecodedLength"], 32);
  EXPECT_EQ(answer["serverPublicKey"].get<std::string>().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(server_->pendingNonces().count(), 1u);
  EXPECT_EQ(server_->noncePrivateKeys().count(), 1u);
}

TEST_F(SessionServerTest, ChallengeFloodDoesNotHoldUpAGenuineClient) {
  // What is measured is the queueing, not RSA: keys are made at once (the
  // stock's thread runs at the lowest priority and may wait long for a core
  // on a busy machine).
  fastKeys_ = true;
  ASSERT_TRUE(test::waitFor([&] { return challengeKeys_->readyCount() == kStock; }, 120s));
  // Key generation stalls completely: what one page's burst gets is the
  // stock, a few challenges waiting for their turn, and 503 for the rest, at
  // once.
  holdKeyGeneration(true);
  const std::string attacker = "https://attacker.example";
  ChildProcess flood(clientArgs("flood", {"--count", "60", "--origin", attacker, "--timeout", "300"}));
  const std::size_t refused = 60 - kStock - kWaiting;
  // A burst this fast is partly summarised by the request log's flood line.
  const auto refusals = [&] {
    std::size_t count = 0;
    for (const auto& line : log_.lines()) {
      if (line.find("HTTP POST /api/auth/challenge -> 503") != std::string::npos) ++count;
      const auto at = line.find("HTTP flood: ");
      const auto status = line.find(" 503 x");
      if (at != std::string::npos && status != std::string::npos) count += std::stoul(line.substr(status + 6));
    }
    return count;
  };
  ASSERT_TRUE(test::waitFor([&] { return refusals() == refused && challengeKeys_->waitingCount() == kWaiting; }, 60s))
      << refusals() << " refused, " << challengeKeys_->waitingCount() << " waiting\n"
      << log_.joined();

  EXPECT_EQ(client("health")[0]["status"], 503);  // answered: nothing waits on key generation
  auto more = client("challenge", {"--origin", attacker, "--out", path("more.json")})[0];
  EXPECT_EQ(more["status"], 503);
  EXPECT_NE(test::readFile(path("more.json")).find("Too many challenges at once; try again shortly"), std::string::npos);

  // Genuine clients, from another origin and from none, are not refused:
  // each waits for its turn, which comes with the flood's first (the one
  // without an origin, no web page, even before it).
  ChildProcess none(clientArgs("challenge", {"--out", path("none.json"), "--timeout", "300"}));
  ChildProcess addIn(
      clientArgs("challenge", {"--origin", "https://addin.example", "--out", path("addin.json"), "--timeout", "300"}));
  ASSERT_TRUE(test::waitFor([&] { return challengeKeys_->waitingCount() == kWaiting + 2; }, 60s));
  allowKeys(3);
  for (auto* genuine : {&none, &addIn}) {
    std::vector<std::string> lines;
    ASSERT_EQ(genuine->finish(lines), 0) << genuine->errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["status"], 200) << lines[0];
  }
  EXPECT_EQ(challengeKeys_->waitingCount(), kWaiting - 1);  // the rest of the flood waits on

  // Once keys can be made again the flood's waiting challenges are answered
  // and the stock refills, and the flood's origin has its share again.
  holdKeyGeneration(false);
  std::vector<std::string> lines;
  ASSERT_EQ(flood.finish(lines), 0) << flood.errors();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["statuses"], (json{{"200", kStock + kWaiting}, {"503", refused}}));
  ASSERT_TRUE(test::waitFor([&] { return challengeKeys_->readyCount() == kStock; }, 120s));
  EXPECT_EQ(client("challenge", {"--origin", attacker, "--out", path("retry.json")})[0]["status"], 200);
}

TEST_F(SessionServerTest, RegisterWhoseDiscoveryHangsHoldsUpNoOne) {
  server_->setEmail(kUser);
  const int before = idp_->stats().value("discovery", 0);
  // Four registers wait for tenants whose discovery does not answer; two of
  // them name the same tenant and share its fetch. No thread waits with them.
  std::vector<std::unique_ptr<ChildProcess>> hanging;
  for (const char* tenant : {"hang-a.example", "hang-a.example", "hang-b.example", "hang-c.example"}) {
    hanging.push_back(std::make_unique<ChildProcess>(
        clientArgs("register", {"--token", token(), "--tenant", tenant, "--client", kClient, "--email", kUser,
                                "--timeout", "300"})));
  }
  ASSERT_TRUE(test::waitFor([&] { return idp_->stats().value("discovery", 0) == before + 3; }, 60s))
      << idp_->stats();

  // Another client opens its session meanwhile.
  EXPECT_EQ(client("challenge", {"--out", path("c.json")})[0]["status"], 200);
  auto genuine = registerSession(path("genuine.json"));
  EXPECT_EQ(genuine["status"], 200) << genuine.dump() << log_.joined();
  EXPECT_EQ(idp_->stats().value("discovery", 0), before + 4);

  // The waiting registers are refused once their fetch gives up (its total
  // time-out), and no fetch is left running when the test ends.
  for (auto& process : hanging) {
    std::vector<std::string> lines;
    ASSERT_EQ(process->finish(lines, 240s), 0) << process->errors();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json::parse(lines.back())["register"]["status"], 401) << lines.back();
  }
}

TEST_F(SessionServerTest, SessionOpensProtectedRoutes) {
  server_->setEmail(kUser);
  auto registered = registerSession(path("session.json"));
  ASSERT_EQ(registered["status"], 200) << registered.dump() << log_.joined();
  EXPECT_EQ(registered["body"]["sessionId"].get<std::string>().size(), 32u);
  EXPECT_TRUE(log_.contains("Info: New session registered: " + registered["body"]["sessionId"].get<std::string>()));

  for (const char* route : {"/api/auth/ping", "/api/secret"}) {
    SCOPED_TRACE(route);
    auto without = client("call", {"--path", route})[0];
    EXPECT_EQ(without["status"], 401);
    EXPECT_EQ(without["body"], (json{{"error", "Unauthorized: Missing or invalid bearer token"}}));
    auto with = client("call", {"--path", route, "--session", path("session.json")})[0];
    EXPECT_EQ(with["status"], 200);
  }
  EXPECT_EQ(client("call", {"--path", "/api/auth/ping", "--session", path("session.json")})[0]["body"],
            (json{{"ok", true}}));

  const struct {
    const char* auth;
    const char* error;
  } bearers[] = {
      {"Bearer", "Unauthorized: Missing or invalid bearer token"},
      {"Bearer a.b.c extra", "Unauthorized: Missing or invalid bearer token"},
      {"Basic dXNlcjpwYXNz", "Unauthorized: Missing or invalid bearer token"},
      {"Bearer 0123456789abcdef0123456789abcdef.VlhTRVNTSU9OIA==.AAAA", "Unauthorized: Invalid session token"},
  };
  for (const auto& b : bearers) {
    SCOPED_TRACE(b.auth);
    auto answer = client("call", {"--path", "/api/secret", "--auth", b.auth})[0];
    EXPECT_EQ(answer["status"], 401);
    EXPECT_EQ(answer["body"], (json{{"error", b.error}}));
  }

  for (const char* host : {"evil.example", "127.evil.example", "localhost.evil.example:443"}) {
    SCOPED_TRACE(host);
    auto answer = client("call", {"--path", "/api/secret", "--session", path("session.json"), "--host", host})[0];
    EXPECT_EQ(answer["status"], 403);
    EXPECT_EQ(answer["body"], (json{{"error", "Forbidden: invalid Host"}}));
  }
  EXPECT_EQ(client("call", {"--path", "/api/secret", "--session", path("session.json"), "--host",
                            "localhost:" + std::to_string(server_->port())})[0]["status"],
            200);
}

// Keys longer than the minimum are as good as a 2048-bit one.
TEST_F(SessionServerTest, LongerSessionKeyOpensProtectedRoutes) {
  server_->setEmail(kUser);
  auto registered = client("register", {"--token", token("valid", kUser), "--tenant", kTenant, "--client", kClient,
                                        "--email", kUser, "--variant", "rsa-3072", "--session-out",
                                        path("session.json")})[0]["register"];
  ASSERT_EQ(registered["status"], 200) << registered.dump() << log_.joined();
  EXPECT_EQ(client("call", {"--path", "/api/auth/ping", "--session", path("session.json")})[0]["status"], 200);
}

TEST_F(SessionServerTest, OwnerCheckComesBeforeTheToken) {
  auto answer = client("call", {"--path", "/api/auth/ping"})[0];
  EXPECT_EQ(answer["status"], 503);
  EXPECT_EQ(answer["body"], (json{{"state", "NeedUserInteraction"}}));
}

TEST_F(SessionServerTest, RegisterRefusals) {
  server_->setEmail(kUser);
  const std::string mismatch = "Invalid Entra ID token or email mismatch";
  const struct {
    const char* name;
    std::string variant;
    std::string tokenKind;
    std::string user;
    int status;
    std::string error;
    std::string logLine;
  } cases[] = {
      {"bad nonce", "bad-nonce", "valid", kUser, 401, "Invalid or expired nonce", "Error: Invalid or expired nonce"},
      {"bad signature", "bad-signature", "valid", kUser, 401, "Invalid nonce signature", "Error: Invalid nonce signature"},
      {"signature over the decoded nonce", "sign-decoded-nonce", "valid", kUser, 401, "Invalid nonce signature", ""},
      {"1024-bit session key", "rsa-1024", "valid", kUser, 401, "Invalid nonce signature", ""},
      {"elliptic-curve session key", "p256", "valid", kUser, 401, "Invalid nonce signature", ""},
      {"undecryptable blob", "undecryptable", "valid", kUser, 400, "Failed to decrypt idToken",
       "Error: Failed to decrypt idToken: "},
      {"blob not base64", "not-base64", "valid", kUser, 400, "Failed to decrypt idToken",
       "Failed to decrypt idToken: invalidPayload(\"encryptedIdToken not base64\")"},
      {"missing field", "missing-field", "valid", kUser, 400, "Missing required fields",
       "Error: Missing required fields in registration request"},
      {"tenant id as a number", "wrong-type", "valid", kUser, 400, "Missing required fields", ""},
      {"array body", "array-body", "valid", kUser, 400, "Missing required fields", ""},
      {"token for another tenant", "ok", "wrong-issuer", kUser, 401, mismatch, ""},
      {"token for another client", "ok", "wrong-audience", kUser, 401, mismatch, ""},
      {"expired token", "ok", "expired", kUser, 401, mismatch, ""},
      {"token not yet valid", "ok", "not-yet-valid", kUser, 401, mismatch, ""},
      {"HS256 token", "ok", "hs256", kUser, 401, mismatch, ""},
      {"unknown key id", "ok", "unknown-kid", kUser, 401, mismatch, ""},
      {"address of another user", "ok", "valid", "mallory@contoso.example", 401, mismatch,
       "Error: Invalid Entra ID token or email mismatch (token='mallory@contoso.example' "
       "expected='grace@contoso.example')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = client("register", {"--token", token(c.tokenKind, c.user), "--tenant", kTenant, "--client", kClient,
                                      "--email", c.user, "--variant", c.variant})[0]["register"];
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["body"], (json{{"error", c.error}}));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log_.contains(c.logLine)) << log_.joined();
    }
  }
  EXPECT_EQ(server_->sessions().count(), 0u);
  // A request that named its nonce spent it, whatever became of it; left are
  // the nonces of the three malformed bodies and of the invented nonce.
  EXPECT_EQ(server_->pendingNonces().count(), 4u);
  EXPECT_EQ(server_->noncePrivateKeys().count(), 4u);
}

TEST_F(SessionServerTest, NonceIsSpentOnce) {
  server_->setEmail(kUser);
  auto replay = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser,
                                    "--variant", "replay"})[0];
  EXPECT_EQ(replay["register"]["status"], 200);
  EXPECT_EQ(replay["second"]["status"], 401);
  EXPECT_EQ(replay["second"]["body"], (json{{"error", "Invalid or expired nonce"}}));

  // A register that fails late still spends the nonce.
  client("challenge", {"--out", path("c.json")});
  auto failed = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser,
                                    "--variant", "bad-signature", "--challenge", path("c.json")})[0]["register"];
  EXPECT_EQ(failed["body"]["error"], "Invalid nonce signature");
  auto again = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser,
                                   "--challenge", path("c.json")})[0]["register"];
  EXPECT_EQ(again["status"], 401);
  EXPECT_EQ(again["body"]["error"], "Invalid or expired nonce");
}

TEST_F(SessionServerTest, OwnerAndRequestAddresses) {
  // No owner: the request's address decides, in any letter case.
  auto byRequest = client("register", {"--token", token("valid", "Grace@Contoso.Example"), "--tenant", kTenant,
                                       "--client", kClient, "--email", "GRACE@contoso.example"})[0]["register"];
  EXPECT_EQ(byRequest["status"], 200);
  // An owner with surrounding spaces and capitals still registers its user,
  // and the owner decides whatever the request says.
  server_->setEmail("  Grace@Contoso.Example ");
  auto byOwner = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email",
                                     "whoever@contoso.example"})[0]["register"];
  EXPECT_EQ(byOwner["status"], 200);
  // The unverified "email" claim does not name the user.
  auto emailClaim = client("register", {"--token", token("email-only"), "--tenant", kTenant, "--client", kClient,
                                        "--email", kUser})[0]["register"];
  EXPECT_EQ(emailClaim["status"], 401);
  // A tenant text that is no GUID or domain name never reaches an address.
  auto badTenant = client("register", {"--token", token(), "--tenant", "x/../evil.example?", "--client", kClient,
                                       "--email", kUser})[0]["register"];
  EXPECT_EQ(badTenant["status"], 401);
}

TEST_F(SessionServerTest, NonceLivesThirtySeconds) {
  server_->setEmail(kUser);
  client("challenge", {"--out", path("first.json"), "--count", "2"});
  advance(30s);
  auto onTime = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser,
                                    "--challenge", path("first.json"), "--index", "0"})[0]["register"];
  EXPECT_EQ(onTime["status"], 200);
  advance(1s);
  auto late = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser,
                                  "--challenge", path("first.json"), "--index", "1"})[0]["register"];
  EXPECT_EQ(late["status"], 401);
  EXPECT_EQ(late["body"]["error"], "Invalid or expired nonce");

  // Stale nonces nobody spent leave with the next challenge.
  client("challenge", {"--out", path("stale.json"), "--count", "3"});
  advance(31s);
  client("challenge", {"--out", path("fresh.json")});
  EXPECT_EQ(server_->pendingNonces().count(), 1u);
  EXPECT_EQ(server_->noncePrivateKeys().count(), 1u);
}

TEST_F(SessionServerTest, AtMost256PendingNonces) {
  server_->setEmail(kUser);
  fastKeys_ = true;
  ticking_ = true;
  client("challenge", {"--out", path("burst.json"), "--count", "300"});
  ticking_ = false;
  EXPECT_EQ(server_->pendingNonces().count(), 256u);
  EXPECT_EQ(server_->noncePrivateKeys().count(), 256u);
  auto oldest = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser,
                                    "--challenge", path("burst.json"), "--index", "43"})[0]["register"];
  EXPECT_EQ(oldest["status"], 401);
  EXPECT_EQ(oldest["body"]["error"], "Invalid or expired nonce");
  auto kept = client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser,
                                  "--challenge", path("burst.json"), "--index", "44"})[0]["register"];
  EXPECT_EQ(kept["status"], 200);
}

TEST_F(SessionServerTest, AtMost64SessionsLeastRecentlyUsedLeaves) {
  server_->setEmail(kUser);
  fastKeys_ = true;
  client("register", {"--token", token(), "--tenant", kTenant, "--client", kClient, "--email", kUser, "--count", "64",
                      "--session-out", path("sessions.json")});
  ASSERT_EQ(server_->sessions().count(), 64u);
  // Using the first session makes the second the least recently used.
  auto used = client("call", {"--path", "/api/auth/ping", "--session", path("sessions.json"), "--index", "0"})[0];
  EXPECT_EQ(used["status"], 200);
  registerSession(path("one-more.json"));
  EXPECT_EQ(server_->sessions().count(), 64u);
  auto evicted = client("call", {"--path", "/api/auth/ping", "--session", path("sessions.json"), "--index", "1"})[0];
  EXPECT_EQ(evicted["status"], 401);
  EXPECT_EQ(evicted["body"]["error"], "Unauthorized: Invalid session token");
  EXPECT_EQ(client("call", {"--path", "/api/auth/ping", "--session", path("sessions.json"), "--index", "0"})[0]["status"],
            200);
}

}  // namespace
}  // namespace veltrix::test
