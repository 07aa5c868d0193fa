#include "net/url_parts.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "foundation/c_handles.h"

namespace veltrix::net {
namespace {

using CurlUrlPtr = std::unique_ptr<CURLU, CFree<curl_url_cleanup>>;
using CurlStringPtr = std::unique_ptr<char, CFree<curl_free>>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  CurlStringPtr owned(value);
  return std::string(value);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<UrlParts> describe(CURLU* handle) {
  auto full = part(handle, CURLUPART_URL);
  auto scheme = part(handle, CURLUPART_SCHEME);
  auto host = part(handle, CURLUPART_HOST);
  auto port = part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts;
  parts.url = *full;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  parts.port = port ? std::strtol(port->c_str(), nullptr, 10) : 0;
  auto explicitPort = part(handle, CURLUPART_PORT);
  auto path = part(handle, CURLUPART_PATH);
  parts.loggable = parts.scheme + "://" + parts.host + (explicitPort ? ":" + *explicitPort : "") + path.value_or("/");
  return parts;
}

}  // namespace

std::string UrlParts::origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::optional<UrlParts> parseUrl(const std::string& url) {
  CurlUrlPtr handle(curl_url());
  // Schemes libcurl does not speak still parse, so that a refusal can say
  // which scheme it was.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return describe(handle.get());
}

std::optional<UrlParts> resolveUrl(const std::string& base, const std::string& location) {
  CurlUrlPtr handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // With a URL already in the handle, a relative one is resolved against it.
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return describe(handle.get());
}

std::string loggableUrl(const std::string& url) {
  auto parts = parseUrl(url);
  return parts ? parts->loggable : std::string("(invalid URL)");
}

}  // namespace veltrix::net
