#pragma once

#include <optional>
#include <string>

namespace veltrix::net {

class CurlLibrary;

// The parts of an absolute URL that the client's policy looks at, as libcurl
// parses them (so that what we check is what libcurl then connects to).
struct UrlParts {
  std::string url;     // the normalised form
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  long port = 0;       // the scheme's default when the URL names none
  // scheme://host:port: two URLs with the same origin reach the same server
  // over the same kind of channel.
  std::string origin() const;
  // scheme://host[:port]/path, without user information, query or fragment:
  // what may go into the log.
  std::string loggable;
};

// Each function parses with the given libcurl, or, without one, with a
// libcurl of its own for the call. When libcurl cannot be loaded, no text is
// a URL.

// None for anything that is not an absolute URL with a host.
std::optional<UrlParts> parseUrl(const CurlLibrary& curl, const std::string& url);
std::optional<UrlParts> parseUrl(const std::string& url);

// `location` (absolute or relative, as in a Location header) resolved against
// `base`; none when the result is no URL with a host.
std::optional<UrlParts> resolveUrl(const CurlLibrary& curl, const std::string& base, const std::string& location);
std::optional<UrlParts> resolveUrl(const std::string& base, const std::string& location);

// The loggable form of `url`, or "(invalid URL)".
std::string loggableUrl(const CurlLibrary& curl, const std::string& url);
std::string loggableUrl(const std::string& url);

}  // namespace veltrix::net
