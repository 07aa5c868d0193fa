#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/crypto_trust_store.h"

namespace veltrix {

// The trust store in an NSS database (the one browsers of the user read),
// driven through the `certutil` program of libnss3-tools. certutil runs with
// a fixed argument vector, never through a shell, and is never given a
// password: a database that asks for one fails the steps that need it.
// Nothing is created: without the database folder or the program the store
// is unavailable.
class NssTrustStore : public CertificateTrustStore {
 public:
  // `database`: folder of an sql: (cert9.db) database. `certutil`: a program
  // name looked up in PATH, or a path. Each run ends after `timeout`.
  explicit NssTrustStore(std::filesystem::path database, std::string certutil = "certutil",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The user's shared database, $HOME/.pki/nssdb.
  static std::unique_ptr<NssTrustStore> forCurrentUser();

  std::string displayName() const override { return "NSS database"; }
  AddResult add(const Certificate& certificate, std::string_view label) override;
  bool hasTrustSettings(const Certificate& certificate, std::string_view label) override;
  // Trust flags "P,,": a trusted peer for TLS, which is what a self-signed
  // server certificate needs.
  TrustResult setServerTrust(const Certificate& certificate, std::string_view label) override;

  // One certificate of certutil's listing of a nickname.
  struct ListedCertificate {
    std::string sha256Fingerprint;  // upper-case hex, no separators
    std::vector<std::string> sslFlags;
  };
  // Parses the text of `certutil -L -n <nickname>`; exposed for tests.
  static std::vector<ListedCertificate> parseListing(const std::string& text);

 private:
  struct Run {
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1;
    std::string output;
    std::string errorText;  // why it did not start, or its standard error
  };

  std::optional<std::string> unavailableReason() const;
  Run run(std::vector<std::string> arguments, const std::string& input) const;
  std::optional<ListedCertificate> find(const Certificate& certificate, std::string_view label) const;
  static std::string describe(const Run& run);

  std::filesystem::path database_;
  std::string certutil_;
  std::chrono::milliseconds timeout_;
};

}  // namespace veltrix
