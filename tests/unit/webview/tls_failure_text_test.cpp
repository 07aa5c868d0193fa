// Guards the words of the page's TLS failures: the same sentence the HTTP
// client gives for its own, from WebKit's failing address, GIO's error flags
// and the issuer's distinguished name.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "webview/load_failure.h"

namespace veltrix {
namespace {

TEST(TlsFailureTextTest, NamesHostProblemAndIssuer) {
  static const struct {
    const char* uri;
    unsigned errors;
    const char* issuer;
    const char* text;
  } kCases[] = {
      {"https://files.example.com/a?b", G_TLS_CERTIFICATE_UNKNOWN_CA, "CN=Example Inspection CA,O=Example",
       "files.example.com: the certificate is issued by 'Example Inspection CA', which this computer does not trust"},
      // Several problems: the missing trust is the one to mend first.
      {"https://h.test/", G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED, "CN=CA",
       "h.test: the certificate is issued by 'CA', which this computer does not trust"},
      {"https://h.test/", G_TLS_CERTIFICATE_EXPIRED, "CN=CA", "h.test: the certificate issued by 'CA' has expired"},
      {"https://h.test:8443/", G_TLS_CERTIFICATE_BAD_IDENTITY, "CN=CA",
       "h.test: the certificate issued by 'CA' is for another host"},
      {"https://h.test/", G_TLS_CERTIFICATE_UNKNOWN_CA, "",
       "h.test: the certificate is issued by 'an unnamed issuer', which this computer does not trust"},
      // The issuer's name is the server's: no line break reaches the page or the log.
      {"https://h.test/", G_TLS_CERTIFICATE_UNKNOWN_CA, "CN=Evil\nCA<script>",
       "h.test: the certificate is issued by 'EvilCA<script>', which this computer does not trust"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tlsFailureText(c.uri, c.errors, c.issuer), c.text);
  }
}

}  // namespace
}  // namespace veltrix
