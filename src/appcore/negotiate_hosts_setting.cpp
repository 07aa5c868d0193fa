#include "appcore/negotiate_hosts_setting.h"

#include <algorithm>
#include <cctype>

namespace veltrix {
namespace {

// Letters, digits, '-' and '.', at least one label: nothing that could end
// the address early or add one of its own.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

std::string soupTrustedUris(std::string_view hosts) {
  std::string list;
  std::size_t start = 0;
  while (start < hosts.size()) {
    const auto end = std::min(hosts.find_first_of(", ;", start), hosts.size());
    std::string_view entry = hosts.substr(start, end - start);
    start = end + 1;
    std::string host;
    if (entry.starts_with("*.")) {
      if (!isHostName(entry.substr(2))) continue;
      host = "." + std::string(entry.substr(2));
    } else {
      if (!isHostName(entry)) continue;
      host = std::string(entry);
    }
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* scheme : {"https://", "http://"}) {
      if (!list.empty()) list += ",";
      list += scheme + host;
    }
  }
  // ".invalid" never resolves (RFC 6761): a list that trusts nothing.
  return list.empty() ? std::string("https://negotiate-nobody.invalid") : list;
}

}  // namespace veltrix
