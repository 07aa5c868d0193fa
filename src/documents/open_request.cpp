#include "documents/open_request.h"

#include <glib.h>

#include <cstdio>

#include "foundation/file_names.h"
#include "foundation/text.h"
#include "http/http_request.h"

namespace veltrix::OpenRequest {
namespace {

constexpr const char* kDefaultName = "Document";

// Characters that may stand in a URL query, plus "%".
bool queryAllowed(unsigned char c) {
  if (g_ascii_isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapeForQuery(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (queryAllowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool hasSpaceOrControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string downloadUrl(std::string_view rawPath) {
  auto decoded = percentDecode(rawPath);
  if (!decoded || !g_utf8_validate(decoded->data(), static_cast<gssize>(decoded->size()), nullptr)) {
    return std::string(rawPath);
  }
  return *decoded;
}

bool isUrl(std::string_view text) {
  if (text.empty() || hasSpaceOrControl(text)) return false;
  const std::string copy(text);
  return g_uri_is_valid(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr);
}

std::optional<std::string> addressUrl(std::string_view address) {
  if (address.empty()) return std::nullopt;
  std::string escaped = escapeForQuery(address);
  // The text itself, not the parser's rewrite of it: GLib decodes escapes in
  // the host and converts international host names, which would hand an
  // application another address than the one that was checked.
  if (!g_uri_is_valid(escaped.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return std::nullopt;
  return escaped;
}

bool isHttps(std::string_view url) {
  const std::string copy(url);
  g_autofree char* scheme = g_uri_parse_scheme(copy.c_str());
  return scheme != nullptr && g_ascii_strcasecmp(scheme, "https") == 0;
}

DocumentName documentName(const std::optional<std::string>& url) {
  if (!url) return {kDefaultName, std::nullopt};
  GUri* uri = g_uri_parse(url->c_str(), G_URI_FLAGS_ENCODED, nullptr);
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string raw = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string component = percentDecode(raw).value_or(raw);
  // Text that is not UTF-8 keeps its escapes; a NUL stays for safeFileName() to refuse.
  if (component.find('\0') == std::string::npos &&
      !g_utf8_validate(component.data(), static_cast<gssize>(component.size()), nullptr)) {
    component = raw;
  }
  std::string name = safeFileName(std::move(component));
  // The extension of the name the copy is stored under, so that the type
  // looked up is the type of the file opened.
  std::string extension(FileNames::pathExtension(name));
  return {std::move(name), std::move(extension)};
}

std::string safeFileName(std::string name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return kDefaultName;
  }
  if (name.size() <= kMaxNameBytes) return name;
  const std::string_view extension = FileNames::pathExtension(name);
  std::string suffix;
  if (!extension.empty() && extension.size() <= 32) suffix = "." + std::string(extension);
  std::string stem = name.substr(0, name.size() - suffix.size());
  stem.resize(text::utf8PrefixLength(stem, kMaxNameBytes - suffix.size()));
  return stem + suffix;
}

std::string logSafeText(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string logSafeUrl(std::string_view url) {
  std::string decoded = percentDecode(url).value_or(std::string(url));
  const std::size_t cut = decoded.find_first_of("?#");
  if (cut != std::string::npos) decoded.resize(cut);
  return logSafeText(decoded);
}

}  // namespace veltrix::OpenRequest
