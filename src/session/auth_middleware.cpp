/*
 * Decides whether a request is answered with an error or handed on to `next`. The checks that need
 * just the request come first; the server, its owner and the session store are consulted after the
 * exempt paths have left. Each refusal ends the coroutine at once, so a later step can rely on the
 * earlier ones having passed.
 */
#include "session/auth_middleware.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto_helper.h"
#include "http/json_responder.h"
#include "server/local_server.h"

namespace veltrix {
namespace {

// Unlike std::isdigit, this ignores the locale and is defined for negative char values.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// A request without a known peer counts as remote. For IPv4 the whole 127.x.x.x block passes, for
// IPv6 just ::1.
bool isLoopbackPeer(const HttpRequest& request) {
  if (!request.peer) return false;
  auto address = request.peer->address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6().is_loopback();
}

// The views point into `text`, which must outlive them. A run of spaces separates like a single
// one, and text of spaces alone gives no words.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

bool AuthMiddleware::isLoopbackHost(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);

  // all_of is true for an empty range, so a colon with no digits after it passes too.
  auto portIsValid = [](std::string_view port) { return std::all_of(port.begin(), port.end(), isAsciiDigit); };

  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !portIsValid(after.substr(1)))) return false;
    // For "[::1]:80" `close` is 4, so the 3 characters from index 1 are compared.
    return host.substr(1, close - 1) == "::1";
  }

  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    // Two or more colons would be an IPv6 address without brackets.
    if (host.find(':', colon + 1) != std::string_view::npos) return false;
    if (!portIsValid(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  std::string name = asciiLower(host);
  if (name == "localhost") return true;
  in_addr v4{};
  // inet_pton takes only the dotted-quad form: no shorthand, octal or hex.
  if (inet_pton(AF_INET, name.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

bool AuthMiddleware::isExempt(const HttpRequest& request) {
  const RequestPath& path = request.path();
  if (path.startsWith({"api", "auth"})) return !path.equals({"api", "auth", "ping"});
  if (path.equals({"api", "notifications"})) return true;
  return path.startsWith({"api", "app"});
}

boost::asio::awaitable<HttpResponse> AuthMiddleware::respond(HttpRequest& request, Next next) {
  if (!isLoopbackPeer(request)) {
    co_return veltrix::respond({{"error", "Forbidden: Only local connections are allowed"}}, 403, request);
  }
  auto hosts = request.headerValues("Host");
  if (!hosts.empty() && !isLoopbackHost(hosts.front())) {
    co_return veltrix::respond({{"error", "Forbidden: invalid Host"}}, 403, request);
  }
  // Placed after the peer and Host checks, so exempt paths still have to pass both.
  if (isExempt(request)) co_return co_await next(request);

  // Held in the coroutine frame, this pointer keeps the server and the session store borrowed from
  // it below alive until the coroutine ends.
  auto server = server_.lock();
  auto email = server ? server->email() : std::nullopt;
  if (!email || email->empty()) {
    co_return veltrix::respond({{"state", "NeedUserInteraction"}}, 503, request);
  }

  auto authorizations = request.headerValues("Authorization");
  auto words = authorizations.empty() ? std::vector<std::string_view>{} : splitWords(authorizations.front());
  // Exactly two words are needed, so a token containing a space is refused. The scheme ignores
  // letter case; the token is passed on unchanged.
  if (words.size() != 2 || asciiLower(words[0]) != "bearer") {
    co_return veltrix::respond({{"error", "Unauthorized: Missing or invalid bearer token"}}, 401, request);
  }
  SessionStore& sessions = server->sessions();
  bool valid = CryptoHelper::verifySessionToken(
      words[1], [&sessions](const std::string& id) { return sessions.publicKey(id); });
  if (!valid) co_return veltrix::respond({{"error", "Unauthorized: Invalid session token"}}, 401, request);
  // Reached only with a verified token, so exempt requests are not noted here.
  request.noteSession();
  co_return co_await next(request);
}

}  // namespace veltrix
