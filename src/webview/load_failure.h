#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// The status word the error page shows for a failed load of the main frame,
// from the error's GLib domain name and code; none when the failure is no
// failure to show: a cancelled load or a navigation our own policy stopped.
//   connection refused, host unreachable -> "CannotConnectToHost"
//   resolver errors                      -> "CannotFindHost"
//   bad or untrusted certificate         -> "ServerCertificateUntrusted"
//   any other TLS error                  -> "SecureConnectionFailed"
//   timed out                            -> "TimedOut"
//   network unreachable                  -> "NotConnectedToInternet"
//   connection closed or reset           -> "NetworkConnectionLost"
//   anything else                        -> "error <code>"
std::optional<std::string> loadFailureStatus(std::string_view domain, int code);

// The words of a page's TLS failure (WebKit's load-failed-with-tls-errors),
// the same the HTTP client uses for its own: the host of `failingUri`, the
// problem named by GTlsCertificateFlags `errors`, and the common name of
// `issuerName` (GTlsCertificate's issuer distinguished name, may be empty).
std::string tlsFailureText(const std::string& failingUri, unsigned errors, const std::string& issuerName);

// The first automatic retry delay of the error page after `failedStarts`
// earlier consecutive failures: 2000 ms doubled per failure, at most 30000.
std::int64_t retryDelayMs(std::int64_t failedStarts);

}  // namespace veltrix
