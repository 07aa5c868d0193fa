#include "session/local_protocol.h"

#include "crypto/crypto_helper.h"
#include "session/email_address.h"

namespace veltrix::LocalProtocol {

std::string identityHash(std::string_view email) {
  std::string input(identityHashPrefix);
  input += normalizeEmailAddress(email);
  return CryptoHelper::hexLower(CryptoHelper::sha256(CryptoHelper::asBytes(input)));
}

bool isKnownOwner(std::string_view email) { return !email.empty() && lowerCaseUnicode(email) != "unknown"; }

}  // namespace veltrix::LocalProtocol
