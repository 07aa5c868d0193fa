#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _WebKitWebView WebKitWebView;

namespace veltrix::test {

// Runs the main loop until `condition` holds or `timeout` passes; answers
// whether it held.
bool spinUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Evaluates `script` in the main frame and answers its value as JSON (none on
// an error or time-out).
std::optional<nlohmann::json> evalJs(WebKitWebView* view, const std::string& script);

// The fixture web application served by tests/fixtures/webapp/serve.py on
// 127.0.0.1; stopped (SIGTERM, reaped) by the destructor.
class FixtureServer {
 public:
  explicit FixtureServer(int port = 0, std::optional<std::pair<std::string, std::string>> tls = std::nullopt);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
void makeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key);

// How often `text` occurs in `haystack`.
std::size_t occurrences(const std::string& haystack, const std::string& text);

}  // namespace veltrix::test
