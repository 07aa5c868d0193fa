#include "shell/certificate_trust.h"

#include <exception>
#include <utility>

#include "crypto/certificate_manager.h"
#include "crypto/crypto_trust_store.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

// Thrown by a store whose caller asked it to stop; it passes through the
// certificate manager (which keeps no state across steps) to the caller.
struct TrustStopped {};

// A store that begins no step once `stop` is set.
class StoppableTrustStore final : public CertificateTrustStore {
 public:
  StoppableTrustStore(std::shared_ptr<CertificateTrustStore> store, std::stop_token stop)
      : store_(std::move(store)), stop_(std::move(stop)) {}

  std::string displayName() const override { return store_->displayName(); }
  AddResult add(const Certificate& certificate, std::string_view label) override {
    check();
    return store_->add(certificate, label);
  }
  bool hasTrustSettings(const Certificate& certificate, std::string_view label) override {
    check();
    return store_->hasTrustSettings(certificate, label);
  }
  TrustResult setServerTrust(const Certificate& certificate, std::string_view label) override {
    check();
    return store_->setServerTrust(certificate, label);
  }
  RemoveResult removeOthers(const Certificate& certificate, std::string_view label) override {
    check();
    return store_->removeOthers(certificate, label);
  }

 private:
  void check() const {
    if (stop_.stop_requested()) throw TrustStopped{};
  }

  std::shared_ptr<CertificateTrustStore> store_;
  std::stop_token stop_;
};

}  // namespace

void trustServerCertificate(const std::filesystem::path& dataFolder, const std::string& certificatePEM,
                            const std::stop_token& stop, std::vector<std::shared_ptr<CertificateTrustStore>> stores) {
  if (stop.stop_requested()) return;
  try {
    if (stores.empty()) stores = CertificateManager::defaultTrustStores();
    for (auto& store : stores) store = std::make_shared<StoppableTrustStore>(std::move(store), stop);
    CertificateManager(dataFolder, std::move(stores)).installInLoginKeychain(certificatePEM);
  } catch (const TrustStopped&) {
    // Ending: the steps left are not begun, and said nowhere.
  } catch (const std::exception& e) {
    Log().warning(std::string("CertificateManager: trusting the certificate failed: ") + e.what());
  }
}

}  // namespace veltrix
