#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto_trust_store.h"
#include "http/tls_material.h"

namespace veltrix {

// An error of the certificate manager's own, with its domain
// "CertificateManager" and a code: -1 "Cert PEM unreadable", -2 "Cert DER
// rejected by the certificate parser".
class CertificateManagerError : public std::runtime_error {
 public:
  CertificateManagerError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain = "CertificateManager";
  int code() const { return code_; }

 private:
  int code_;
};

// The local server's TLS material: a self-signed certificate for localhost,
// 127.0.0.1 and ::1 with its P-256 key, kept as "cert.pem" and "key.pem" in
// the folder "tls" of the data folder. A stored pair is reused while the
// certificate stays valid for more than 30 more days and the key belongs to
// it; otherwise a new pair replaces it. Each time material is handed out the
// certificate is also added to each of the user's trust stores and trusted
// for TLS servers there, and an earlier certificate of ours is removed from
// them.
//
// Only one process uses a data folder at a time (the single-instance lock),
// so the files have a single writer. ensureCertificate() is synchronous and
// may block on the trust store's program; call it from the server's start,
// never on the GTK main thread, and not concurrently on one folder.
class CertificateManager {
 public:
  using Material = TlsMaterial;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr const char* label = "Veltrix Local Server";
  static constexpr std::int64_t validitySeconds = 315'360'000;  // 3650 days
  static constexpr std::int64_t renewalMarginSeconds = 2'592'000;  // 30 days

  // `dataFolder`: the per-user data folder; "tls" is made inside it.
  // `trustStore`: by default defaultTrustStores().
  explicit CertificateManager(std::filesystem::path dataFolder, std::shared_ptr<CertificateTrustStore> trustStore = {},
                              Clock now = {});
  CertificateManager(std::filesystem::path dataFolder, std::vector<std::shared_ptr<CertificateTrustStore>> trustStores,
                     Clock now = {});

  // The stores the user's browsers read: the shared NSS database in the
  // home folder (made when missing) and each Firefox profile's database.
  static std::vector<std::shared_ptr<CertificateTrustStore>> defaultTrustStores();

  // The material, from the stored files or newly generated. Throws
  // std::filesystem::filesystem_error / std::system_error when the folder or
  // a file cannot be made, CryptoSystemError when generation fails (the
  // random generator included), CertificateManagerError when the certificate
  // cannot be read back. Trust-store failures are only logged.
  Material ensureCertificate();

  // The same material without touching the trust stores, which may take
  // seconds (one program run per store); installInLoginKeychain() does that
  // part, later or elsewhere.
  Material loadOrCreateCertificate();

  // The "tls" folder, created with mode 0700 (missing parents too).
  std::filesystem::path makeCertDirectory();
  // True when the PEM text holds a certificate whose not-after time lies
  // strictly later than now plus 30 days. Logs the parse error otherwise.
  bool isStillValid(const std::string& pem);
  // A new self-signed certificate and its key, both as PEM text.
  Material generate();
  // 16 bytes from the secure random generator with the top bit cleared.
  static std::vector<std::uint8_t> randomSerialNumberBytes();
  // Adds the certificate to each trust store (removing earlier ones of
  // ours) and trusts it for TLS servers. Throws CertificateManagerError when
  // the text is no certificate; the stores' failures are logged and not
  // thrown.
  void installInLoginKeychain(const std::string& certificatePEM);

 private:
  void install(CertificateTrustStore& store, const CertificateTrustStore::Certificate& certificate);

  std::filesystem::path dataFolder_;
  std::vector<std::shared_ptr<CertificateTrustStore>> trustStores_;
  Clock now_;
};

}  // namespace veltrix
