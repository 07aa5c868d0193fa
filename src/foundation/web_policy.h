#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// What the application's web views may do with a URL they are about to open,
// and the web origins by which the application recognises its own pages.
//
// Every operation is a pure function of its arguments over immutable tables
// and may be called from any thread. None needs the text to be a valid URL:
// malformed input gives the neutral answer (empty scheme, no origin, false,
// refuse). URLs are parsed with GLib's RFC 3986 parser (GUri) only.
class WebPolicy {
 public:
  // Decision for a navigation inside a window.
  enum class Navigation { allow, openInBrowser, openExternally, refuse };
  // Decision for a request to open a new window.
  enum class NewWindow { openExternally, refuse };

  // The scheme in lower case, or empty text when the text has no well-formed
  // scheme (1 to 32 characters of [A-Za-z0-9+-.] before the first ":",
  // beginning with a letter).
  static std::string scheme(std::string_view url);
  // scheme(), or "(none)" when it is empty: the form log lines print.
  static std::string schemeName(std::string_view url);

  // "<scheme>://<host>[:<port>]" for http and https with a non-empty host; the
  // port is written only when given, not 0 and not the scheme's default. An
  // IPv6 host is bracketed. None for any other scheme or an empty host.
  static std::optional<std::string> origin(std::string_view scheme, std::string_view host,
                                           std::optional<std::int64_t> port);
  // The web origin of an http or https URL; none for other schemes, text that
  // does not parse, no host, or a URL carrying a user name or password.
  static std::optional<std::string> webOrigin(std::string_view url);
  // The application's origin: the web origin of the configured application
  // URL. The configuration is fixed for the process, so callers may keep it.
  static std::optional<std::string> appOrigin(std::string_view appUrl) { return webOrigin(appUrl); }

  // True when the URL's web origin equals `appOrigin` (none or empty: false).
  static bool isAppPage(std::string_view url, const std::optional<std::string>& appOrigin);
  // True for an https page (any port and path, no credentials) on one of the
  // identity platform's sign-in hosts.
  static bool isSignInPage(std::string_view url);
  // True when the URL's scheme is handed to a native application.
  static bool isShellScheme(std::string_view url);

  static Navigation classifyNavigation(std::string_view url, const std::optional<std::string>& appOrigin);
  static NewWindow classifyNewWindow(std::string_view url);
};

}  // namespace veltrix
