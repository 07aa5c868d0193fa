#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

// The user's store of trusted certificates, as the certificate manager uses
// it: add a certificate under a label, read whether it carries trust
// settings, mark it trusted for TLS servers. Every call is synchronous and may
// block for a while (it may run a program); call it off the GTK main thread.
class CertificateTrustStore {
 public:
  struct Certificate {
    std::string pem;
    std::vector<std::uint8_t> der;
  };

  enum class AddStatus {
    added,
    alreadyPresent,
    unavailable,  // the store or its tool is not there; nothing else will work
    failed,
  };
  struct AddResult {
    AddStatus status;
    std::string detail;  // why, for unavailable and failed
  };
  struct TrustResult {
    bool ok;
    std::string detail;  // why, when not ok
  };
  struct RemoveResult {
    int removed = 0;
    bool ok = true;
    std::string detail;  // why, when not ok
  };

  virtual ~CertificateTrustStore() = default;

  // How the store is named in log lines, e.g. "NSS database".
  virtual std::string displayName() const = 0;
  virtual AddResult add(const Certificate& certificate, std::string_view label) = 0;
  // True when the store holds trust settings of any kind for exactly this
  // certificate; false also when they cannot be read.
  virtual bool hasTrustSettings(const Certificate& certificate, std::string_view label) = 0;
  virtual TrustResult setServerTrust(const Certificate& certificate, std::string_view label) = 0;
  // Removes every certificate stored under `label` other than `certificate`
  // (an earlier one of ours, replaced on renewal). May remove `certificate`
  // as well; add() puts it back.
  virtual RemoveResult removeOthers(const Certificate& certificate, std::string_view label) = 0;
};

}  // namespace veltrix
