#pragma once

// A LocalServer on 127.0.0.1 with a throwaway self-signed certificate, test
// routes, and independent clients (curl, Python) to talk to it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/websocket_connection.h"
#include "process.h"
#include "server/endpoint.h"
#include "http/event_loop.h"
#include "server/local_server.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix::test {

// Routes for the tests:
//   POST /api/echo-size           {"size": <body bytes>}
//   GET  /api/hello               {"hello": "world"}
//   GET  /api/slow                answers once `release` is set
//   GET  /api/ws (WebSocket)      token "good" only; sends "hello <x>", echoes "echo:<text>"
//                                 (messages up to 64 KiB)
class TestEndPoint : public IEndPoint {
 public:
  explicit TestEndPoint(std::string key = "/api/test/*") : key_(std::move(key)) {}
  EndPointType type() const override { return EndPointType::post; }
  std::string endPoint() const override { return key_; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;

  std::atomic<bool> slowEntered{false};
  std::atomic<bool> release{false};
  std::atomic<int> webSocketsClosed{0};
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::string key_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last response block
  std::string body;
  std::string error;

  // The value of a header of the final answer, "" when absent.
  std::string header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void TearDown() override;

  static std::filesystem::path certificatePath();
  static std::filesystem::path keyPath();
  static TlsMaterial material();

  // A server with the test endpoint, on a port near a free one, TLS unless
  // told otherwise. Stopped at the end of the test.
  std::shared_ptr<LocalServer> makeServer(std::optional<int> port = std::nullopt, bool tls = true);
  void start(const std::shared_ptr<LocalServer>& server);
  void stop(const std::shared_ptr<LocalServer>& server);

  // curl with `args`, trusting only the test certificate.
  HttpResult curl(const std::vector<std::string>& args);
  std::string url(const std::shared_ptr<LocalServer>& server, const std::string& path, bool tls = true) const;

  // A port that was free a moment ago.
  static int freePort();

  // The servers' threads and those of their blocking work; first, so that
  // they are joined after the servers have gone.
  WorkerThreads blocking{"Blocking pool", 2};
  EventLoop loop{2, 2};
  std::shared_ptr<TestEndPoint> endPoint = std::make_shared<TestEndPoint>();
  LogCapture log;
  ScopedTempDir scratch;

 private:
  std::vector<std::shared_ptr<LocalServer>> servers_;
  static std::unique_ptr<ScopedTempDir> certificateDir_;
};

}  // namespace veltrix::test
