/*
 * Starts a Python file server as a child process, builds URLs that point to it and works out the
 * bytes it should serve. The constructor waits until the child has printed its port and CA file as
 * one line of JSON, and the other calls that reach the server rest on those two values. Requests
 * to the control paths go through the caller's HTTP client, so that client must accept the
 * server's certificate when TLS is on.
 */
#pragma once

// The cloud file host (file_server.py) as a test fixture.

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "integration/server_auth/child_process.h"
#include "net/http_client.h"
#include "support/test_support.h"

namespace veltrix::test {

class FileHost {
 public:
  // `folder_` is declared before `process_` because its path goes into the child's command line;
  // it is also removed after the child object is gone.
  explicit FileHost(bool tls)
      : tls_(tls),
        process_({VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/clipboard/file_server.py", folder_.path().string(),
                  tls ? "--tls" : "--plain"}) {
    auto line = process_.readLine();
    if (!line) throw std::runtime_error("file server did not start: " + process_.errors());
    auto ready = nlohmann::json::parse(*line);
    port_ = ready["port"];
    caFile_ = ready["caFile"].get<std::string>();
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  const std::string& caFile() const { return caFile_; }

  // Every request so far: [{"path", "authorization"}].
  nlohmann::json log(net::HttpClient& client) const {
    net::HttpRequest request;
    request.url = url("/_control/log");
    // The host may run with or without TLS, so both schemes are allowed.
    request.schemes = net::Scheme::HttpAndHttps;
    auto result = client.perform(request);
    auto* response = std::get_if<net::HttpResponse>(&result);
    if (!response) throw std::runtime_error("file server control request failed");
    return nlohmann::json::parse(response->body);
  }

  // The answer of a control path ("/_control/held", "/_control/release").
  nlohmann::json control(net::HttpClient& client, const std::string& path) const {
    net::HttpRequest request;
    request.url = url(path);
    request.schemes = net::Scheme::HttpAndHttps;
    auto result = client.perform(request);
    auto* response = std::get_if<net::HttpResponse>(&result);
    if (!response) throw std::runtime_error("file server control request failed");
    // The release answer is taken as plain text and wrapped in a JSON string, while the other
    // control paths answer JSON.
    return path == "/_control/release" ? nlohmann::json(response->body) : nlohmann::json::parse(response->body);
  }

  // The bytes the host serves for `name` and `size`.
  static std::string content(const std::string& name, std::size_t size = 64) {
    // Repeats the 32-byte SHA-256 of the name and cuts the result to size. For 5000 bytes, 157
    // blocks give 5024, of which the last 24 are dropped.
    unsigned char block[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), block);
    std::string out;
    while (out.size() < size) out.append(reinterpret_cast<const char*>(block), sizeof block);
    out.resize(size);
    return out;
  }

 private:
  bool tls_;
  ScopedTempDir folder_;
  ChildProcess process_;
  int port_ = 0;
  std::string caFile_;
};

}  // namespace veltrix::test
