#pragma once

// The recording web server (recording_server.py) as a test fixture: http and
// https on 127.0.0.1 with a test CA, and the list of requests it received.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "integration/server_auth/child_process.h"
#include "net/http_client.h"
#include "support/test_support.h"

namespace veltrix::test {

class RecordingServer {
 public:
  RecordingServer()
      : process_({VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/net/recording_server.py", folder_.path().string()}) {
    auto line = process_.readLine();
    if (!line) throw std::runtime_error("recording server did not start: " + process_.errors());
    auto ready = nlohmann::json::parse(*line);
    httpPort_ = ready["http"];
    httpsPort_ = ready["https"];
    caFile_ = ready["caFile"].get<std::string>();
    net::HttpClient::Options options;
    options.extraCaFile = caFile_;
    control_ = net::HttpClient::create(options);
  }

  std::string http(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(httpPort_) + path;
  }
  std::string https(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(httpsPort_) + path;
  }
  const std::filesystem::path& caFile() const { return caFile_; }

  // Every request received so far, oldest first: {"scheme", "method", "path",
  // "headers": [[name, value], ...], "body"}.
  nlohmann::json requests() const { return control("/_control/log"); }
  nlohmann::json stats() const { return control("/_control/stats"); }

  // The value of a recorded request's header (names compared without case).
  static std::optional<std::string> header(const nlohmann::json& request, const std::string& name) {
    for (const auto& pair : request["headers"]) {
      if (strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
    }
    return std::nullopt;
  }

 private:
  nlohmann::json control(const std::string& path) const {
    net::HttpRequest request;
    request.url = http(path);
    request.schemes = net::Scheme::HttpAndHttps;
    request.maxBodyBytes = 64 * 1024 * 1024;
    auto result = control_->perform(request);
    auto* response = std::get_if<net::HttpResponse>(&result);
    if (!response) throw std::runtime_error("recording server control request failed");
    return nlohmann::json::parse(response->body);
  }

  ScopedTempDir folder_;
  ChildProcess process_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::filesystem::path caFile_;
  std::unique_ptr<net::HttpClient> control_;
};

}  // namespace veltrix::test
