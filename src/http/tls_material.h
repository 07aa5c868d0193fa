#pragma once

#include <string>

namespace veltrix {

// The server's TLS material as PEM texts: the certificate chain and the
// private key that goes with its first certificate.
struct TlsMaterial {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

}  // namespace veltrix
