#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace veltrix {

class CertificateTrustStore;

// Trusts the local server's certificate in `stores` (none: the stores the
// user's browsers read, CertificateManager::defaultTrustStores()), one after
// the other, the way CertificateManager::installInLoginKeychain() does, and
// logs its lines.
//
// Each store takes several steps, each a program run that may last seconds.
// Once `stop` is set no further step begins and the call returns without
// another line: only the step under way then still ends. Failures are
// logged, never thrown. Blocks; call it off the main thread.
void trustServerCertificate(const std::filesystem::path& dataFolder, const std::string& certificatePEM,
                            const std::stop_token& stop,
                            std::vector<std::shared_ptr<CertificateTrustStore>> stores = {});

}  // namespace veltrix
