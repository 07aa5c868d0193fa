/*
 * Splits URLs with libcurl's own parser and copies the pieces into plain strings. parseUrl() and
 * resolveUrl() load a URL handle, the latter with the base first and the location second, and both
 * end in describe(), which reads the parts and builds the loggable form. The overloads without a
 * library create a temporary CurlLibrary that lives until the call returns; the results keep no
 * pointer into it.
 */
#include "net/url_parts.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "net/curl_library.h"

namespace veltrix::net {
namespace {

using CurlUrlPtr = std::unique_ptr<CURLU, CurlFree<&CurlLibrary::urlCleanup>>;
using CurlStringPtr = std::unique_ptr<char, CurlFree<&CurlLibrary::free>>;

// The text urlGet hands out belongs to libcurl's allocator. It gets its owner before the copy is
// made, so it is freed even if the copy throws.
std::optional<std::string> part(const CurlLibrary& curl, CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl.urlGet(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  CurlStringPtr owned(value, {&curl});
  return std::string(value);
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<UrlParts> describe(const CurlLibrary& curl, CURLU* handle) {
  auto full = part(curl, handle, CURLUPART_URL);
  auto scheme = part(curl, handle, CURLUPART_SCHEME);
  auto host = part(curl, handle, CURLUPART_HOST);
  auto port = part(curl, handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts;
  // Keeps user information and query, so this form must stay out of the log.
  parts.url = *full;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  // Stays 0 when the URL names no port and libcurl knows no default for the scheme.
  parts.port = port ? std::strtol(port->c_str(), nullptr, 10) : 0;
  auto explicitPort = part(curl, handle, CURLUPART_PORT);
  auto path = part(curl, handle, CURLUPART_PATH);
  parts.loggable = parts.scheme + "://" + parts.host + (explicitPort ? ":" + *explicitPort : "") + path.value_or("/");
  return parts;
}

}  // namespace

std::string UrlParts::origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::optional<UrlParts> parseUrl(const CurlLibrary& curl, const std::string& url) {
  if (!curl.loaded()) return std::nullopt;
  CurlUrlPtr handle(curl.url(), {&curl});
  // Schemes libcurl does not speak still parse, so that a refusal can say
  // which scheme it was.
  if (!handle || curl.urlSet(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return describe(curl, handle.get());
}

std::optional<UrlParts> parseUrl(const std::string& url) { return parseUrl(CurlLibrary(), url); }

std::optional<UrlParts> resolveUrl(const CurlLibrary& curl, const std::string& base, const std::string& location) {
  if (!curl.loaded()) return std::nullopt;
  CurlUrlPtr handle(curl.url(), {&curl});
  // A base that does not parse fails the call, even if the location is absolute.
  if (!handle || curl.urlSet(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // With a URL already in the handle, a relative one is resolved against it.
  if (curl.urlSet(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return describe(curl, handle.get());
}

std::optional<UrlParts> resolveUrl(const std::string& base, const std::string& location) {
  return resolveUrl(CurlLibrary(), base, location);
}

std::string loggableUrl(const CurlLibrary& curl, const std::string& url) {
  auto parts = parseUrl(curl, url);
  // The fixed text keeps an unparsable input, which might hold a password, out of the log.
  return parts ? parts->loggable : std::string("(invalid URL)");
}

std::string loggableUrl(const std::string& url) { return loggableUrl(CurlLibrary(), url); }

}  // namespace veltrix::net
