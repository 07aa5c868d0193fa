// The certificate the web context trusts is handed to WebKit as one that only
// carries its DER bytes (no TLS backend loaded for it). WebKit reads its
// bytes, issuer, private key and key URI to pass it on; each must read as the
// TLS backend's own certificate of the same bytes does, without a warning.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "webview/der_certificate.h"

namespace veltrix {
namespace {

// Counts GLib's warnings and criticals while it lives.
class GlibWarnings {
 public:
  GlibWarnings() {
    for (const char* domain : kDomains) {
      ids_.push_back(g_log_set_handler(
          domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
          [](const char*, GLogLevelFlags, const char* message, gpointer data) {
            static_cast<GlibWarnings*>(data)->messages.emplace_back(message);
          },
          this));
    }
  }
  ~GlibWarnings() {
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }

  std::vector<std::string> messages;

 private:
  static constexpr const char* kDomains[] = {"GLib-GObject", "GLib-GIO", "GLib"};
  std::vector<guint> ids_;
};

GTlsCertificate* makeRealCertificate(const test::ScopedTempDir& dir, const char* name) {
  const auto cert = dir.path() / (std::string(name) + ".pem");
  const auto key = dir.path() / (std::string(name) + ".key");
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                              "-subj /CN=127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
                              "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return nullptr;
  g_autoptr(GError) error = nullptr;
  GTlsCertificate* real = g_tls_certificate_new_from_file(cert.c_str(), &error);
  if (error != nullptr) ADD_FAILURE() << error->message;
  return real;
}

TEST(DerCertificateTest, ReadsAsTheBackendsCertificateOfTheSameBytes) {
  test::ScopedTempDir dir;
  g_autoptr(GTlsCertificate) real = makeRealCertificate(dir, "own");
  g_autoptr(GTlsCertificate) other = makeRealCertificate(dir, "other");
  ASSERT_NE(real, nullptr);
  ASSERT_NE(other, nullptr);
  g_autoptr(GByteArray) realDer = nullptr;
  g_object_get(real, "certificate", &realDer, nullptr);
  ASSERT_NE(realDer, nullptr);

  GlibWarnings warnings;
  g_autoptr(GTlsCertificate) ours = newDerCertificate(std::span<const std::uint8_t>(realDer->data, realDer->len));
  ASSERT_TRUE(G_IS_TLS_CERTIFICATE(ours));

  // What WebKit reads to pass a trusted certificate on.
  g_autoptr(GByteArray) der = nullptr;
  g_autoptr(GByteArray) privateKey = nullptr;
  g_autofree char* keyUri = nullptr;
  g_object_get(ours, "certificate", &der, "private-key", &privateKey, "private-key-pkcs11-uri", &keyUri, nullptr);
  ASSERT_NE(der, nullptr);
  EXPECT_EQ(std::vector<guint8>(der->data, der->data + der->len),
            std::vector<guint8>(realDer->data, realDer->data + realDer->len));
  EXPECT_EQ(privateKey, nullptr);
  EXPECT_EQ(keyUri, nullptr);
  EXPECT_EQ(g_tls_certificate_get_issuer(ours), nullptr);

  // The same certificate as the backend's, and not another.
  EXPECT_TRUE(g_tls_certificate_is_same(ours, real));
  EXPECT_TRUE(g_tls_certificate_is_same(real, ours));
  EXPECT_FALSE(g_tls_certificate_is_same(ours, other));

  // Its PEM form reads back as the same certificate.
  g_autofree char* pem = nullptr;
  g_object_get(ours, "certificate-pem", &pem, nullptr);
  ASSERT_NE(pem, nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) fromPem = g_tls_certificate_new_from_pem(pem, -1, &error);
  ASSERT_NE(fromPem, nullptr) << error->message;
  EXPECT_TRUE(g_tls_certificate_is_same(fromPem, real));

  // The rest is empty, not a warning.
  g_autofree char* subject = nullptr;
  g_autoptr(GDateTime) notAfter = nullptr;
  g_object_get(ours, "subject-name", &subject, "not-valid-after", &notAfter, nullptr);
  EXPECT_EQ(subject, nullptr);
  EXPECT_EQ(notAfter, nullptr);
  EXPECT_EQ(warnings.messages, std::vector<std::string>{});
}

}  // namespace
}  // namespace veltrix
