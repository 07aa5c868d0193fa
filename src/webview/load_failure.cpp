/*
 * Turns a failed page load into what the error page shows and does next: a status word from the
 * error's domain and code, the words for a TLS failure, and the first retry delay. The three
 * functions are independent of each other and keep no state.
 */
#include "webview/load_failure.h"

#include <algorithm>

#include <gio/gio.h>

#include "net/tls_problem.h"

namespace veltrix {
namespace {

// WebKit's own error domains and the codes we treat specially.
constexpr std::string_view kWebKitNetworkError = "WebKitNetworkError";
constexpr std::string_view kWebKitPolicyError = "WebKitPolicyError";
constexpr int kNetworkCancelled = 302;
constexpr int kFrameLoadInterrupted = 102;

}  // namespace

// Domain and code are tested together because the numbers repeat between domains: 302 is a
// cancelled load only in WebKit's network domain.
std::optional<std::string> loadFailureStatus(std::string_view domain, int code) {
  if (domain == kWebKitNetworkError && code == kNetworkCancelled) {
    return std::nullopt;
  }
  if (domain == kWebKitPolicyError && code == kFrameLoadInterrupted) {
    return std::nullopt;
  }
  if (domain == g_quark_to_string(G_IO_ERROR)) {
    switch (code) {
      case G_IO_ERROR_CANCELLED: return std::nullopt;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE: return "CannotConnectToHost";
      case G_IO_ERROR_TIMED_OUT: return "TimedOut";
      case G_IO_ERROR_NETWORK_UNREACHABLE: return "NotConnectedToInternet";
      case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
      case G_IO_ERROR_NOT_CONNECTED: return "NetworkConnectionLost";
      default: break;
    }
  } else if (domain == g_quark_to_string(G_RESOLVER_ERROR)) {
    return "CannotFindHost";
  } else if (domain == g_quark_to_string(G_TLS_ERROR)) {
    return code == G_TLS_ERROR_BAD_CERTIFICATE ? "ServerCertificateUntrusted" : "SecureConnectionFailed";
  }
  // Also reached by the I/O codes that leave the switch through its default, so G_IO_ERROR_FAILED,
  // which is 0, gives "error 0".
  return "error " + std::to_string(code);
}

std::string tlsFailureText(const std::string& failingUri, unsigned errors, const std::string& issuerName) {
  // Stands in for the host when the address cannot be parsed or names none.
  std::string host = failingUri;
  if (GUri* uri = g_uri_parse(failingUri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    // The name belongs to `uri`, so it is copied before the unref below.
    if (const char* name = g_uri_get_host(uri)) host = name;
    g_uri_unref(uri);
  }
  net::CertificateProblem problem = net::CertificateProblem::Other;
  // Several flags can be set at once and the first match wins: an expired certificate from an
  // unknown issuer is reported as UntrustedIssuer.
  if (errors & G_TLS_CERTIFICATE_UNKNOWN_CA) {
    problem = net::CertificateProblem::UntrustedIssuer;
  } else if (errors & G_TLS_CERTIFICATE_EXPIRED) {
    problem = net::CertificateProblem::Expired;
  } else if (errors & G_TLS_CERTIFICATE_NOT_ACTIVATED) {
    problem = net::CertificateProblem::NotYetValid;
  } else if (errors & G_TLS_CERTIFICATE_REVOKED) {
    problem = net::CertificateProblem::Revoked;
  } else if (errors & G_TLS_CERTIFICATE_BAD_IDENTITY) {
    problem = net::CertificateProblem::WrongHost;
  }
  // Only an unnamed problem carries the raw flags, as the other kinds already say what is wrong.
  const std::string detail = problem == net::CertificateProblem::Other ? "TLS errors " + std::to_string(errors) : "";
  return net::certificateProblemText(host, problem, net::commonNameOf(issuerName), detail);
}

std::int64_t retryDelayMs(std::int64_t failedStarts) {
  // The clamp keeps the shift valid for negative or huge counts. 0 gives 2000, 1 gives 4000 and 3
  // gives 16000; 4 gives 32000, which the minimum cuts to 30000, as for every higher count.
  const std::int64_t shift = std::clamp<std::int64_t>(failedStarts, 0, 4);
  return std::min<std::int64_t>(std::int64_t{2000} << shift, 30000);
}

}  // namespace veltrix
