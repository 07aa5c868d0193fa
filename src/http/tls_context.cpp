/*
 * Builds a server TLS context from PEM texts held in memory: the chain goes in first, then the
 * key, and the first step that is refused ends the work with a std::runtime_error.
 */
#include "http/tls_context.h"

#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace veltrix {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> makeServerTlsContext(const TlsMaterial& material) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(material.certificatePEM), ec);
  if (ec) throw std::runtime_error("certificate chain refused: " + ec.message());
  context->use_private_key(boost::asio::buffer(material.privateKeyPEM), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("private key refused: " + ec.message());
  // Each text can parse well and still belong to another pair, so the key is compared with the
  // chain's first certificate.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw std::runtime_error("private key does not match the certificate");
  }
  return context;
}

}  // namespace veltrix
