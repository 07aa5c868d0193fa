#pragma once

#include <string>
#include <string_view>

namespace veltrix::net {

// What was wrong with a server's certificate, in the words both the HTTP
// client's errors and the page's error page use.
enum class CertificateProblem {
  UntrustedIssuer,  // no trusted root: a company's inspection CA missing from the system store
  Expired,
  NotYetValid,
  WrongHost,
  Revoked,
  Other,
};

// "files.example.com: the certificate is issued by 'Example Inspection CA',
// which this computer does not trust", and the like for the other problems.
// `issuer` comes from the network: it is shown as printable text of at most
// 128 characters; `detail` (Other only) is the TLS library's own words.
std::string certificateProblemText(std::string_view host, CertificateProblem problem, std::string_view issuer,
                                   std::string_view detail = {});

// The common name (CN) of a distinguished name as GnuTLS and OpenSSL write
// it ("CN=Example Inspection CA,O=Example", "/O=Example/CN=..."); the whole
// text when it has none.
std::string commonNameOf(std::string_view distinguishedName);

// `text` with control characters and quotes dropped, at most `limit`
// bytes (cut on a UTF-8 character's start).
std::string printableName(std::string_view text, std::size_t limit = 128);

}  // namespace veltrix::net
