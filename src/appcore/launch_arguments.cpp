/*
 * Turns launch text into owner and port, and judges owner addresses. commandLineServerArgs()
 * offers each argument to serverArgsFromUrl() before trying the plain prefixes; that function
 * splits the text with parseUrl(), checks scheme and host, then looks up the query items. A URL
 * that does not fit gives an empty optional, while an unusable port value gives 0. The helpers
 * that lower-case and trim fall back to ASCII rules for text that is not UTF-8, whereas URL
 * decoding rejects it.
 */
#include "appcore/launch_arguments.h"

#include <glib.h>

#include <algorithm>

#include "foundation/app_config.h"
#include "foundation/percent_coding.h"
#include "foundation/text.h"

namespace veltrix {
namespace {

// Replaces each "%XX" by its byte. None when an escape is malformed or the
// result is not UTF-8. "+" is an ordinary character here, not a space.
std::optional<std::string> percentDecodeUtf8(std::string_view text) {
  auto out = percentDecode(text);
  if (!out || !g_utf8_validate(out->data(), static_cast<gssize>(out->size()), nullptr)) return std::nullopt;
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  // g_ascii_tolower ignores the locale and leaves bytes above 0x7F alone, so UTF-8 sequences
  // survive.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
  return out;
}

// Full Unicode lower-casing (so that, for example, the Kelvin sign reads as
// "k"); ASCII lower-casing for text that is not UTF-8.
std::string unicodeLower(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return asciiLower(text);
  g_autofree char* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  return lower ? std::string(lower) : asciiLower(text);
}

// Only `text` is lower-cased, so `prefix` must be passed in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLower(text.substr(0, prefix.size())) == prefix;
}

bool isSchemeCharacter(char c, bool first) {
  if (g_ascii_isalpha(c)) return true;
  return !first && (g_ascii_isdigit(c) || c == '+' || c == '-' || c == '.');
}

// "name" without "=" has no value, while "name=" has an empty one.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;
};

// The parts of a URL that a start-server URL needs. None when the text does
// not parse: a control character or space anywhere, a malformed scheme or
// port, or a malformed percent escape in the host or the query.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::vector<QueryItem> query;
};

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  // The unsigned type matters: as signed chars, UTF-8 bytes above 0x7F would be negative and fail
  // the `<= 0x20` test.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  ParsedUrl url;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !isUrlScheme(text.substr(0, colon))) return std::nullopt;
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::optional<std::string_view> query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  // Without "//" the host stays unset, which serverArgsFromUrl() refuses.
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // User information ends at the last "@": "a@b@host" leaves "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host holds colons of its own, so the port is sought only after "]": "[::1]:80"
    // gives host "[::1]" and port "80".
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const auto portColon = authority.find(':'); portColon != std::string_view::npos) {
      host = authority.substr(0, portColon);
      port = authority.substr(portColon + 1);
    }
    // This port is only checked, not kept; the server's port comes from the query item. An empty
    // one passes.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return g_ascii_isdigit(c); })) return std::nullopt;
    // Decoded after the splitting, so an escaped "/", "@" or ":" becomes part of the host and does
    // not divide it.
    auto decodedHost = percentDecodeUtf8(host);
    if (!decodedHost) return std::nullopt;
    url.host = std::move(*decodedHost);
  }

  if (query && !query->empty()) {
    std::size_t start = 0;
    // `<=` lets a trailing "&" yield one last empty item: for "a=1&", `start` becomes 4, equal to
    // the size, and the next round sets it to 5 and ends the loop.
    while (start <= query->size()) {
      const auto end = std::min(query->find('&', start), query->size());
      const std::string_view item = query->substr(start, end - start);
      QueryItem parsed;
      const auto equals = item.find('=');
      // Splits at the first "=", so "a=b=c" has the value "b=c". Without "=", `equals` is npos and
      // the whole item is the name.
      auto name = percentDecodeUtf8(item.substr(0, equals));
      if (!name) return std::nullopt;
      parsed.name = std::move(*name);
      if (equals != std::string_view::npos) {
        auto value = percentDecodeUtf8(item.substr(equals + 1));
        if (!value) return std::nullopt;
        parsed.value = std::move(*value);
      }
      url.query.push_back(std::move(parsed));
      start = end + 1;
    }
  }
  return url;
}

// `lowerName` must already be in lower case. The result points into `items` and is valid only as
// long as that vector is unchanged.
const QueryItem* firstItem(const std::vector<QueryItem>& items, std::string_view lowerName) {
  for (const auto& item : items) {
    if (unicodeLower(item.name) == lowerName) return &item;
  }
  return nullptr;
}

std::int64_t portFromText(std::string_view text) {
  return parseDecimalInteger(text).value_or(0);
}

bool isTrimmedSpace(gunichar c) {
  return c == '\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR;
}

// `text` without spaces and tabs at both ends; line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // A character to keep is known to exist here, so the second search succeeds: for "  ab " the
    // positions are 2 and 3, a length of 2.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
  }
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && isTrimmedSpace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* previous = g_utf8_find_prev_char(begin, end);
    if (!previous || !isTrimmedSpace(g_utf8_get_char(previous))) break;
    end = previous;
  }
  // The view shares the storage of `text`, which must outlive it.
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

bool isUrlScheme(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > kMaxUrlSchemeLength) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (!isSchemeCharacter(scheme[i], i == 0)) return false;
  }
  return true;
}

std::optional<std::string> launchUrlScheme(std::string_view argument) {
  const auto colon = argument.find(':');
  // An option such as "--port=1:2" fails since "-" cannot come first, but a relative path like
  // "a:b" does read as scheme "a".
  if (colon == std::string_view::npos || !isUrlScheme(argument.substr(0, colon))) return std::nullopt;
  return asciiLower(argument.substr(0, colon));
}

std::optional<ServerArgs> serverArgsFromUrl(std::string_view text) {
  const auto url = parseUrl(text);
  if (!url) return std::nullopt;
  if (asciiLower(url->scheme) != kStartServerScheme) return std::nullopt;
  if (!url->host || unicodeLower(*url->host) != kStartServerHost) return std::nullopt;

  ServerArgs args;
  // The first item decides even when it has no value: "email&email=x" gives no address.
  if (const auto* email = firstItem(url->query, "email"); email && email->value) {
    // parseUrl() has decoded once already, so this is the second pass: "a%2540b" arrives as
    // "a%40b" and becomes "a@b". An address with a stray "%" fails here and is kept as it arrived.
    args.email = percentDecodeUtf8(*email->value).value_or(*email->value);
  }
  if (const auto* port = firstItem(url->query, "port"); port && port->value) {
    args.port = portFromText(*port->value);
  }
  return args;
}

ServerArgs commandLineServerArgs(const std::vector<std::string>& arguments) {
  ServerArgs args;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (auto fromUrl = serverArgsFromUrl(argument)) {
      // The whole struct is replaced, so a URL without a port resets one given by an earlier
      // "--port=" to 0.
      args = std::move(*fromUrl);
    } else if (startsWithIgnoringCase(argument, "--email=")) {
      // 8 is the length of "--email=". The value is taken as typed, without percent-decoding, and
      // may be empty, which isValidOwnerAddress() refuses.
      args.email = argument.substr(8);
    } else if (startsWithIgnoringCase(argument, "--port=")) {
      args.port = portFromText(std::string_view(argument).substr(7));
    }
  }
  return args;
}

bool isValidOwnerAddress(const std::optional<std::string>& address) {
  if (!address) return false;
  const std::string_view trimmed = trimSpacesAndTabs(*address);
  return !trimmed.empty() && unicodeLower(trimmed) != "unknown";
}

bool isUnknownAddress(const std::optional<std::string>& address) {
  return address && unicodeLower(*address) == "unknown";
}

}  // namespace veltrix
