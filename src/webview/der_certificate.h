#pragma once

#include <cstdint>
#include <span>

typedef struct _GTlsCertificate GTlsCertificate;

namespace veltrix {

// A GTlsCertificate that carries one certificate's DER bytes and nothing
// else: no private key, no issuer, no parsed fields. It is made without GIO's
// TLS backend, which the real certificate types need: loading that backend
// (glib-networking with gnutls, some 2.5 MiB and tens of milliseconds) only to
// hand bytes on would cost the process for nothing. What it is good for: the
// web context's trust of a certificate, which WebKit passes on as the DER
// bytes to the network process, where the real backend reads them. It cannot
// verify anything (verify() fails every check); its "certificate" and
// "certificate-pem" are the bytes given, every other property is empty.
// Check the bytes are a certificate before making one. A new reference.
GTlsCertificate* newDerCertificate(std::span<const std::uint8_t> der);

}  // namespace veltrix
