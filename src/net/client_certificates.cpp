/*
 * Keeps the certificate and PIN chosen for each host in a map behind one mutex, and overwrites a
 * PIN's bytes before dropping or replacing it.
 */
#include "net/client_certificates.h"

#include <openssl/crypto.h>

namespace veltrix::net {
namespace {

void wipe(std::optional<std::string>& pin) {
  // reset() alone would free the string with its bytes still in memory.
  if (pin && !pin->empty()) OPENSSL_cleanse(pin->data(), pin->size());
  pin.reset();
}

}  // namespace

ClientCertificateChoices::~ClientCertificateChoices() {
  for (auto& [host, identity] : byHost_) wipe(identity.pin);
}

std::optional<ClientIdentity> ClientCertificateChoices::find(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is released.
  return it->second;
}

void ClientCertificateChoices::choose(const std::string& host, TokenCertificate certificate) {
  std::lock_guard lock(mutex_);
  auto& identity = byHost_[host];
  // A new host starts with an empty identity and no PIN, so wipe() has nothing to clear.
  if (identity.certificate.certificateUri != certificate.certificateUri) wipe(identity.pin);
  identity.certificate = std::move(certificate);
}

void ClientCertificateChoices::setPin(const std::string& host, const std::string& pin) {
  std::lock_guard lock(mutex_);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return;
  wipe(it->second.pin);
  it->second.pin = pin;
}

void ClientCertificateChoices::forgetPin(const std::string& host) {
  std::lock_guard lock(mutex_);
  if (auto it = byHost_.find(host); it != byHost_.end()) wipe(it->second.pin);
}

}  // namespace veltrix::net
