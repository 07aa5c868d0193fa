/*
 * Runs the Python provider as a child process for as long as the object lives and learns its port,
 * authority and certificate files from the first line it prints. The PEM texts are then held in
 * memory, while the CA's path is kept for HTTP clients that must trust it. Tokens and statistics
 * are fetched from the provider's own control URLs through such a client.
 */
#pragma once

// The fake identity provider (fake_identity_provider.py) as a test fixture.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "child_process.h"
#include "net/http_client.h"
#include "session/http_getter.h"
#include "support/test_support.h"

namespace veltrix::test {

class FakeIdentityProvider {
 public:
  FakeIdentityProvider()
      : process_({VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/server_auth/fake_identity_provider.py",
                  folder_.path().string()}) {
    // Blocks until the provider reports itself ready. If it exits or stays silent for 30 s the
    // constructor throws, and process_, already built, is still ended by its destructor.
    auto line = process_.readLine();
    if (!line) throw std::runtime_error("fake identity provider did not start");
    auto ready = nlohmann::json::parse(*line);
    port_ = ready["port"];
    authority_ = ready["authority"];
    caPem_ = readFile(ready["caFile"].get<std::string>());
    caFile_ = ready["caFile"].get<std::string>();
    certificatePem_ = readFile(ready["certFile"].get<std::string>());
    privateKeyPem_ = readFile(ready["keyFile"].get<std::string>());
  }

  const std::string& authority() const { return authority_; }
  int port() const { return port_; }
  const std::string& caPem() const { return caPem_; }
  const std::string& caFile() const { return caFile_; }
  // A certificate for 127.0.0.1 from the test CA, and its key, as PEM.
  const std::string& certificatePem() const { return certificatePem_; }
  const std::string& privateKeyPem() const { return privateKeyPem_; }

  // A fetcher that trusts the test CA.
  std::shared_ptr<ClientHttpGetter> trustingFetcher(ClientHttpGetter::Options options = {}) const {
    net::HttpClient::Options clientOptions;
    clientOptions.extraCaFile = caFile_;
    return std::make_shared<ClientHttpGetter>(net::HttpClient::create(clientOptions), options);
  }

  // The arguments go into the query unescaped, so they must already be fit for a URL, and
  // authority_ is joined to the control path without adding a slash.
  std::string token(const std::string& kind, const std::string& tenant, const std::string& clientId,
                    const std::string& user) const {
    return trustingFetcher()->get(authority_ + "_control/token?kind=" + kind + "&tenant=" + tenant +
                                  "&aud=" + clientId + "&user=" + user);
  }
  nlohmann::json stats() const { return nlohmann::json::parse(trustingFetcher()->get(authority_ + "_control/stats")); }

 private:
  // Declared before process_ because its path is an argument of the process; in reverse order, the
  // process is ended before the folder object goes away.
  ScopedTempDir folder_;
  ChildProcess process_;
  int port_ = 0;
  std::string authority_;
  std::string caPem_;
  std::string caFile_;
  std::string certificatePem_;
  std::string privateKeyPem_;
};

}  // namespace veltrix::test
