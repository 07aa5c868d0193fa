#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "http/tls_material.h"

namespace veltrix {

// A TLS server configuration from PEM material: every certificate of
// `certificatePEM`, in order, as the chain, and `privateKeyPEM` as its key,
// with the TLS library's default protocol versions and cipher suites.
// Throws std::runtime_error describing what was refused.
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(const TlsMaterial& material);

}  // namespace veltrix
