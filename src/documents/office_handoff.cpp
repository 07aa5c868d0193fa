#include "documents/office_handoff.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "documents/open_request.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"doc", "ms-word"},       {"docx", "ms-word"},       {"docm", "ms-word"},       {"dot", "ms-word"},
    {"dotx", "ms-word"},      {"dotm", "ms-word"},       {"xls", "ms-excel"},       {"xlsx", "ms-excel"},
    {"xlsm", "ms-excel"},     {"xlsb", "ms-excel"},      {"xlt", "ms-excel"},       {"xltx", "ms-excel"},
    {"xltm", "ms-excel"},     {"csv", "ms-excel"},       {"ppt", "ms-powerpoint"},  {"pptx", "ms-powerpoint"},
    {"pptm", "ms-powerpoint"}, {"pps", "ms-powerpoint"}, {"ppsx", "ms-powerpoint"}, {"ppsm", "ms-powerpoint"},
    {"pot", "ms-powerpoint"}, {"potx", "ms-powerpoint"}, {"potm", "ms-powerpoint"}, {"one", "ms-onenote"},
    {"onetoc2", "ms-onenote"}, {"vsd", "ms-visio"},      {"vsdx", "ms-visio"},      {"vsdm", "ms-visio"},
    {"mpp", "ms-project"},
};

// Office's applications by desktop-file ID. None is installed on a stock
// Linux desktop; a deployment that packages them under these IDs gets the
// hand-off for any type they open.
constexpr std::pair<std::string_view, std::string_view> kApps[] = {
    {"com.microsoft.word", "ms-word"},
    {"com.microsoft.excel", "ms-excel"},
    {"com.microsoft.powerpoint", "ms-powerpoint"},
    {"com.microsoft.onenote.mac", "ms-onenote"},
};

// SharePoint Online of the worldwide, US government, German and China clouds.
constexpr std::array<std::string_view, 4> kTrustedSuffixes = {
    ".sharepoint.com", ".sharepoint.us", ".sharepoint.de", ".sharepoint.cn"};

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return out;
}

template <std::size_t N>
std::optional<std::string> lookUp(const std::pair<std::string_view, std::string_view> (&table)[N],
                                  const std::string& key) {
  for (const auto& [name, scheme] : table) {
    if (name == key) return std::string(scheme);
  }
  return std::nullopt;
}

bool plainHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return g_ascii_isalnum(c) || c == '.' || c == '-';
  });
}

}  // namespace

std::optional<std::string> OfficeHandoff::schemeForExtension(std::string_view extension) {
  return lookUp(kExtensions, asciiLower(extension));
}

std::optional<std::string> OfficeHandoff::schemeForApp(std::string_view desktopId) {
  std::string id = asciiLower(desktopId);
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  return lookUp(kApps, id);
}

bool OfficeHandoff::isTrustedAddress(std::string_view address) {
  // The host is read from the text itself rather than from a parser's view of
  // it: GLib's parser decodes some escapes in a host ("%2E" becomes "."), and
  // Office reads the text we hand on, not our parse of it.
  const std::string text(address);
  if (text.find('\0') != std::string::npos) return false;
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return false;
  constexpr std::string_view kPrefix = "https://";
  if (address.size() < kPrefix.size() || asciiLower(address.substr(0, kPrefix.size())) != kPrefix) return false;
  std::string_view authority = address.substr(kPrefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Parsers disagree on which "@" ends the user part when there are several;
  // such an address has no one host.
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return g_ascii_isdigit(c); })) return false;
  }
  if (!plainHost(host)) return false;
  const std::string lowered = asciiLower(host);
  return std::any_of(kTrustedSuffixes.begin(), kTrustedSuffixes.end(), [&](std::string_view suffix) {
    return lowered.size() > suffix.size() && lowered.ends_with(suffix);
  });
}

std::optional<std::string> OfficeHandoff::handoffUrl(std::string_view scheme, std::string_view address) {
  if (!isTrustedAddress(address)) {
    Log().error("Office handoff refused \u2014 not a trusted SharePoint https URL: " + logSafeUrl(address));
    return std::nullopt;
  }
  return std::string(scheme) + ":ofe|u|" + std::string(address);
}

}  // namespace veltrix
