#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto_trust_store.h"

namespace veltrix {

// The trust store in an NSS database (the ones browsers of the user read),
// driven through the `certutil` program of libnss3-tools. certutil runs with
// a fixed argument vector, never through a shell, and is never given a
// password: a database that asks for one fails the steps that need it.
// Without the program, or without the database when it is not to be
// created, the store is unavailable.
class NssTrustStore : public CertificateTrustStore {
 public:
  struct Options {
    // A program name looked up in PATH, or a path.
    std::string certutil = "certutil";
    // Each run of certutil ends after this long.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::string displayName = "NSS database";
    // The SSL trust flags set on our certificate. "P,,", a trusted peer, is
    // what Chromium reads for a self-signed server certificate; Firefox
    // honours only "C" (a trust anchor), which for a certificate that is no
    // CA lets it vouch for itself alone.
    std::string trustFlags = "P,,";
    // Create the folder (0700) and an empty database without a password
    // when there is none, as Chromium does on its first run.
    bool createIfMissing = false;
  };

  // `database`: folder of an sql: (cert9.db) database.
  explicit NssTrustStore(std::filesystem::path database, std::string certutil = "certutil",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  NssTrustStore(std::filesystem::path database, Options options);

  // The user's shared database, $HOME/.pki/nssdb, created when missing.
  static std::unique_ptr<NssTrustStore> forCurrentUser();
  // One store for each Firefox profile database found under `home`.
  static std::vector<std::unique_ptr<NssTrustStore>> forFirefoxProfiles(const std::filesystem::path& home);

  // The database folders (holding cert9.db) of the Firefox profiles under
  // `home`: those named by profiles.ini and the profile folders beside it,
  // in the plain, snap and flatpak installations. Each folder once.
  static std::vector<std::filesystem::path> firefoxProfileDatabases(const std::filesystem::path& home);

  std::string displayName() const override { return options_.displayName; }
  AddResult add(const Certificate& certificate, std::string_view label) override;
  bool hasTrustSettings(const Certificate& certificate, std::string_view label) override;
  TrustResult setServerTrust(const Certificate& certificate, std::string_view label) override;
  RemoveResult removeOthers(const Certificate& certificate, std::string_view label) override;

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
  // Creates the database when asked to and it is missing; answers why not
  // when that failed.
  std::optional<std::string> createIfMissing();
  Run run(std::vector<std::string> arguments, const std::string& input) const;
  std::optional<std::vector<ListedCertificate>> list(std::string_view label) const;
  std::optional<ListedCertificate> find(const Certificate& certificate, std::string_view label) const;
  static std::string describe(const Run& run);
  static bool succeeded(const Run& run) { return run.started && !run.timedOut && run.exitStatus == 0; }

  std::filesystem::path database_;
  Options options_;
};

}  // namespace veltrix
