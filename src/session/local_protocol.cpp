#include "session/local_protocol.h"

#include <algorithm>

#include "crypto/crypto_helper.h"
#include "foundation/text.h"
#include "session/email_address.h"

namespace veltrix::LocalProtocol {

std::string identityHash(std::string_view email) {
  std::string input(identityHashPrefix);
  input += normalizeEmailAddress(email);
  return CryptoHelper::hexLower(CryptoHelper::sha256(CryptoHelper::asBytes(input)));
}

bool isKnownOwner(std::string_view email) {
  if (email.empty()) return false;
  // Plain ASCII, as addresses nearly always are, lower-cases without the
  // Unicode tables (and the same way); only other text needs them.
  if (std::all_of(email.begin(), email.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return !text::equalsIgnoringCase(email, "unknown");
  }
  return lowerCaseUnicode(email) != "unknown";
}

}  // namespace veltrix::LocalProtocol
