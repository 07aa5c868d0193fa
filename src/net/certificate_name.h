#pragma once

#include <openssl/x509.h>

#include <string>

namespace veltrix::net {

// How a certificate's subject or issuer is named to a person: its common
// name, else the name's one-line form. Empty for none.
std::string certificateNameText(const X509_NAME* name);

}  // namespace veltrix::net
