/*
 * Turns a certificate failure into one line of text fit for display. certificateProblemText()
 * picks the sentence and passes host, issuer and detail through printableName(), which filters and
 * shortens them; commonNameOf() is a separate step for callers that hold a whole distinguished
 * name.
 */
#include "net/tls_problem.h"

#include <optional>

namespace veltrix::net {

std::string printableName(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Quotes go because the issuer is shown between single quotes. Bytes from 0x80 up pass, which
    // keeps UTF-8 text whole.
    if (byte < 0x20 || byte == 0x7f || c == '\'' || c == '"') continue;
    out.push_back(c);
  }
  if (out.size() > limit) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. For "abcéd" and
    // limit 4, byte 4 is the second half of "é", so the cut moves to 3 and gives "abc..."; the
    // dots come on top of the limit.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string commonNameOf(std::string_view dn) {
  // Attributes are separated by "," (RFC 4514, "\\," inside a value) or "/";
  // the last CN is the most specific one.
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < dn.size()) {
    std::string value;
    std::size_t i = start;
    bool escaped = false;
    for (; i < dn.size(); ++i) {
      const char c = dn[i];
      if (escaped) {
        value.push_back(c);
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == ',' || c == '/' || c == '+') {
        break;
      } else {
        value.push_back(c);
      }
    }
    std::size_t lead = 0;
    while (lead < value.size() && value[lead] == ' ') ++lead;
    // The length test passes over an empty "CN=", so an earlier name survives it.
    if (value.size() - lead > 3 && (value.compare(lead, 3, "CN=") == 0 || value.compare(lead, 3, "cn=") == 0)) {
      found = value.substr(lead + 3);
    }
    // Steps over the separator. "/O=Example/CN=Inner" yields an empty piece, "O=Example" and
    // "CN=Inner", hence "Inner".
    start = i + 1;
  }
  return found ? *found : std::string(dn);
}

std::string certificateProblemText(std::string_view host, CertificateProblem problem, std::string_view issuer,
                                   std::string_view detail) {
  const std::string who = printableName(host, 255);
  const std::string by = "'" + (issuer.empty() ? std::string("an unnamed issuer") : printableName(issuer)) + "'";
  switch (problem) {
    case CertificateProblem::UntrustedIssuer:
      return who + ": the certificate is issued by " + by + ", which this computer does not trust";
    case CertificateProblem::Expired:
      return who + ": the certificate issued by " + by + " has expired";
    case CertificateProblem::NotYetValid:
      return who + ": the certificate issued by " + by + " is not valid yet";
    case CertificateProblem::WrongHost:
      return who + ": the certificate issued by " + by + " is for another host";
    case CertificateProblem::Revoked:
      return who + ": the certificate issued by " + by + " has been revoked";
    // Leaves the switch for the general sentence below, the one place where detail is used.
    case CertificateProblem::Other:
      break;
  }
  std::string text = who + ": the certificate issued by " + by + " cannot be verified";
  if (!detail.empty()) text += " (" + printableName(detail, 200) + ")";
  return text;
}

}  // namespace veltrix::net
