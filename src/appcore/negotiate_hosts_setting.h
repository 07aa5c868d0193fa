#pragma once

#include <string>
#include <string_view>

namespace veltrix {

// The managed setting that lists the hosts that may get the user's Kerberos
// ticket (Negotiate), for example "*.corp.example.com, files.example.org";
// none by default. "*." takes a domain and its subdomains. The shell reads
// it once and hands it to the HTTP client and, before WebKit's network
// process starts, to the pages.
constexpr const char* kNegotiateHostsSetting = "AuthNegotiateHosts";

// The same list in the form of libsoup's SOUP_GSSAPI_TRUSTED_URIS (the
// network process reads it from its environment): "https://host,http://host"
// per host, ".domain" for a "*." entry. An empty list is an address that
// matches no host, since libsoup trusts every https host when the variable
// lists none. Entries that are no host name are left out.
std::string soupTrustedUris(std::string_view hosts);

}  // namespace veltrix
