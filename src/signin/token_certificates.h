#pragma once

#include <vector>

#include "net/client_certificates.h"

namespace veltrix {

// The certificates on the user's tokens that can sign them in to a host:
// those of every PKCS#11 module p11-kit lists for the user (smart-card
// readers through OpenSC, software tokens), except the trust modules' and
// certificate authorities'. Each names its key by the same token and id.
//
// Blocks while the modules load and their tokens answer (a card reader may
// take a while): never call it on the main thread. Answers none when p11-kit
// lists no module or no token holds such a certificate.
std::vector<net::TokenCertificate> listTokenCertificates();

}  // namespace veltrix
