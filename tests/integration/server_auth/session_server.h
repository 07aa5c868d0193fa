#pragma once

// A LocalServer with the session handshake, the event channel and one
// protected test route, on 127.0.0.1 with a certificate of the fake identity
// provider's test CA; its clients are protocol_client.py runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_identity_provider.h"
#include "http/event_loop.h"
#include "http/json_responder.h"
#include "http/router.h"
#include "server/local_server.h"
#include "session/ep_notifications.h"
#include "session/notification_broadcaster.h"
#include "session/session_handshake.h"
#include "support/server_test_support.h"

namespace veltrix::test {

inline constexpr const char* kTenant = "9b0c6f1e-54a1-4c7b-8e3d-0f2a6d5c4b3a";
inline constexpr const char* kClient = "c5d4e3f2-0000-4111-8222-933344445555";
inline constexpr const char* kUser = "grace@contoso.example";

// GET /api/secret -> 200 {"secret": true}: a route behind the authentication.
class SecretEndPoint : public IEndPoint {
 public:
  EndPointType type() const override { return EndPointType::get; }
  std::string endPoint() const override { return "/api/secret"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>&) override {
    routes.get("/api/secret", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
      co_return respond({{"secret", true}}, 200, request);
    });
  }
};

class SessionServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    idp_ = new FakeIdentityProvider();
    fixedKeys_ = new CryptoKeyPair(CryptoHelper::generateKeyPair());
  }
  static void TearDownTestSuite() {
    delete idp_;
    delete fixedKeys_;
  }

  void SetUp() override {
    LocalServer::Options options;
    options.runOn(loop_, blocking_);
    options.tlsMaterial = [] { return TlsMaterial{idp_->certificatePem(), idp_->privateKeyPem()}; };
    options.webSocketClients = broadcaster_;
    SessionHandshake::Options handshake;
    handshake.validator = std::make_shared<CryptoHelper::EntraTokenValidator>(
        CryptoHelper::EntraTokenValidator::Options{idp_->authority(), idp_->trustingFetcher(), {},
                                                   blocking_.executor()});
    handshake.clock = [this] {
      auto offset = ticking_ ? ++offsetMs_ : offsetMs_.load();
      return start_ + std::chrono::milliseconds(offset);
    };
    ChallengeKeys::Options keys{
        .stockSize = kStock, .maxGenerations = kGenerations, .maxWaitingPerGroup = kWaiting, .generate = [this] {
          std::unique_lock lock(holdMutex_);
          holdChanged_.wait(lock, [this] { return !holdKeys_ || allowedKeys_ > 0; });
          if (holdKeys_) --allowedKeys_;
          lock.unlock();
          return fastKeys_ ? *fixedKeys_ : CryptoHelper::generateKeyPair();
        }};
    adjustKeys(keys);
    challengeKeys_ = std::make_shared<ChallengeKeys>(std::move(keys));
    handshake.challengeKeys = challengeKeys_;
    installSessionAuthentication(options, std::move(handshake));
    server_ = LocalServer::create(freePort(), std::move(options));
    server_->registerEndPoint(std::make_shared<EPNotifications>(broadcaster_));
    server_->registerEndPoint(std::make_shared<SecretEndPoint>());
    addEndPoints();
    runOn(loop_.executor(), server_->start());
    ASSERT_TRUE(server_->isRunning());
  }

  void TearDown() override {
    holdKeyGeneration(false);
    if (server_) runOn(loop_.executor(), server_->stop());
  }

  // While held, every challenge key generation waits (but for those that
  // allowKeys() lets through).
  void holdKeyGeneration(bool hold) {
    std::lock_guard lock(holdMutex_);
    holdKeys_ = hold;
    allowedKeys_ = 0;
    holdChanged_.notify_all();
  }
  void allowKeys(int count) {
    std::lock_guard lock(holdMutex_);
    allowedKeys_ += count;
    holdChanged_.notify_all();
  }

  // Registers a derived fixture's endpoints before the server starts.
  virtual void addEndPoints() {}
  // Changes the challenge key stock's sizes before it is made.
  virtual void adjustKeys(ChallengeKeys::Options&) {}

  // Moves the handshake's clock on.
  void advance(std::chrono::milliseconds by) { offsetMs_ += by.count(); }

  static int freePort() { return test::freeLoopbackPort(); }

  std::vector<std::string> clientArgs(const std::string& command, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/server_auth/protocol_client.py",
                                     command, "--port", std::to_string(server_->port()), "--ca", idp_->caFile()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Runs the client to its end and answers its JSON lines.
  std::vector<nlohmann::json> client(const std::string& command, const std::vector<std::string>& args = {}) {
    std::string errors;
    const auto parsed = clientRun(command, args, errors);
    EXPECT_TRUE(errors.empty()) << errors;
    return parsed;
  }

  // The same, without judging: `errors` says why the client failed (its
  // exit code and what it wrote to stderr), empty when it ran to its end.
  std::vector<nlohmann::json> clientRun(const std::string& command, const std::vector<std::string>& args,
                                        std::string& errors) {
    ChildProcess process(clientArgs(command, args));
    std::vector<std::string> lines;
    const int code = process.finish(lines);
    errors = code == 0 ? std::string() : "exit code " + std::to_string(code) + ": " + process.errors();
    std::vector<nlohmann::json> parsed;
    for (const auto& line : lines) parsed.push_back(nlohmann::json::parse(line));
    if (parsed.empty()) parsed.push_back(nlohmann::json::object());
    return parsed;
  }

  std::string token(const std::string& kind = "valid", const std::string& user = kUser) const {
    return idp_->token(kind, kTenant, kClient, user);
  }

  // Registers a session with a valid token; the session is kept in `file`.
  nlohmann::json registerSession(const std::string& file, const std::string& user = kUser,
                                 const std::string& kind = "valid") {
    return client("register", {"--token", token(kind, user), "--tenant", kTenant, "--client", kClient, "--email",
                               user, "--session-out", file})[0]["register"];
  }

  std::string path(const std::string& name) const { return (scratch_.path() / name).string(); }

  static constexpr std::size_t kStock = 2;
  static constexpr std::size_t kGenerations = 2;
  static constexpr std::size_t kWaiting = 5;

  inline static FakeIdentityProvider* idp_ = nullptr;
  inline static CryptoKeyPair* fixedKeys_ = nullptr;
  // The server's threads and those of its blocking work; first, so that they
  // are joined after the server has gone.
  WorkerThreads blocking_{"Blocking pool", 2};
  EventLoop loop_{2, 2};
  std::shared_ptr<NotificationBroadcaster> broadcaster_ = std::make_shared<NotificationBroadcaster>();
  std::shared_ptr<LocalServer> server_;
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::atomic<std::int64_t> offsetMs_{0};
  // Each reading of the clock moves it on by 1 ms, so that nonces issued in
  // a burst still have distinct ages.
  std::atomic<bool> ticking_{false};
  std::atomic<bool> fastKeys_{false};
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool holdKeys_ = false;
  int allowedKeys_ = 0;
  std::shared_ptr<ChallengeKeys> challengeKeys_;
  LogCapture log_;
  ScopedTempDir scratch_;
};

}  // namespace veltrix::test
