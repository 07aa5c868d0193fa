/*
 * Turns an X.509 name into UTF-8 text from its first common name, falling back to OpenSSL's
 * one-line form when there is none or it cannot be converted.
 */
#include "net/certificate_name.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

namespace veltrix::net {

std::string certificateNameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length >= 0 && utf8 != nullptr) {
      std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
      // ASN1_STRING_to_UTF8() allocates the text, and the caller must free it.
      OPENSSL_free(utf8);
      return text;
    }
  }
  // A longer one-line form is cut to fit, with its terminating zero.
  char buffer[256] = {};
  X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

}  // namespace veltrix::net
