#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/percent_coding.h"
#include "http/cancel_signal.h"

namespace veltrix {

// Decodes one name or value of a query string: "+" is a space, %XX escapes
// are decoded once. None on a malformed escape or when the result is not
// UTF-8 text.
std::optional<std::string> decodeQueryComponent(std::string_view text);

// One component of a request path.
struct PathSegment {
  std::string raw;          // as sent, percent-escapes intact
  std::string decoded;      // percent-decoded once
  std::size_t offset = 0;   // where `raw` begins in the raw path

  // A component that decodes to text holding "/" matches no literal or named
  // parameter; only a catch-all may take it.
  bool holdsSlash() const { return decoded.find('/') != std::string::npos; }
};

// The path of a request target, parsed once. The raw path is split at "/"
// (empty components are skipped) and each component is decoded once; decoded
// text is never split again, so every reader (authentication and router
// alike) sees the same components.
class RequestPath {
 public:
  RequestPath() = default;
  explicit RequestPath(std::string raw);

  // The path as sent, without the query.
  const std::string& raw() const { return raw_; }
  const std::vector<PathSegment>& segments() const { return segments_; }
  // Why the path must be answered 400: it is not an absolute path, it has a
  // "." or ".." component (before or after decoding), or a malformed escape.
  const std::optional<std::string>& fault() const { return fault_; }
  // True when the decoded components begin with `prefix`, compared exactly.
  bool startsWith(std::initializer_list<std::string_view> prefix) const;
  // True when the decoded components are exactly `components`.
  bool equals(std::initializer_list<std::string_view> components) const;

 private:
  std::string raw_;
  std::vector<PathSegment> segments_;
  std::optional<std::string> fault_;
};

// An HTTP request as handlers and middleware see it. One request belongs to
// one connection and is handled on that connection's strand; it is not shared
// between threads.
class HttpRequest {
 public:
  using Header = std::pair<std::string, std::string>;

  HttpRequest() : HttpRequest("GET", "/") {}
  // `target` is the request target as sent (origin form: path and query).
  HttpRequest(std::string method, std::string target);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const RequestPath& path() const { return path_; }
  // The raw query string, without "?"; empty when there is none.
  const std::string& queryString() const { return query_; }
  // The first query item named `name`, decoded as by decodeQueryComponent();
  // none when absent or undecodable. An item without "=" has the empty value.
  // As in HTML forms, "+" reads as a space: base64 text (a session token)
  // arrives intact only when the client percent-encodes it.
  std::optional<std::string> query(std::string_view name) const;

  int versionMajor = 1;
  int versionMinor = 1;

  // Header names as sent; lookups ignore letter case.
  std::vector<Header> headers;
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  void addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

  // The collected body; none when the request declared no body. The server
  // reads a body only once the middleware has passed its head and the router
  // has found its route, so handlers see it filled in.
  std::optional<std::string> body;
  // The declared or received body was over the server's limit and was not
  // collected; the router refuses such a request with 413.
  bool bodyTooLarge = false;
  // Set by the connection while the body is still unread: reads it into
  // `body`, at most `maxBytes` of it, and clears itself. Throws HttpError
  // (413 over the limit, 400 malformed, 408 too slow) or, when the peer has
  // gone, std::runtime_error. Call it on the connection's strand.
  std::function<boost::asio::awaitable<void>(std::size_t maxBytes)> bodyReader;
  // Reads the body through bodyReader when it is still unread.
  boost::asio::awaitable<void> readBody(std::size_t maxBytes);

  // A session token on this request has been verified: by the
  // authentication, or by a route that checks its own token. noteSession()
  // marks it so and tells the connection through `onSession` (set by the
  // connection), which then no longer counts as a stranger's when the server
  // makes room for newcomers. Call it on the connection's strand.
  bool carriesSession() const { return carriesSession_; }
  void noteSession() {
    if (carriesSession_) return;
    carriesSession_ = true;
    if (onSession) onSession();
  }
  std::function<void()> onSession;

  // Fires when the client of this request has gone before its answer: its
  // connection was closed (a deadline, room made for a newcomer, the server's
  // stop), or the client ended its side of the connection while the answer
  // was awaited. Asking for it makes the connection watch for that; a route
  // that keeps a client waiting for something scarce asks, so that it stops
  // waiting and working for a client that has gone. None outside a server
  // (until a test sets `watchClient`). Call it on the connection's strand.
  std::shared_ptr<CancelSignal> clientGone() {
    if (!clientGone_ && watchClient) clientGone_ = watchClient();
    return clientGone_;
  }
  // Set by the connection while the chain answers: starts watching the
  // client and answers the signal that tells of its going.
  std::function<std::shared_ptr<CancelSignal>()> watchClient;

  // The remote end of the connection; none when the socket had no address.
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  // The peer's IP address as text ("127.0.0.1"), or none.
  std::optional<std::string> peerAddress() const;
  bool secure = false;  // arrived over TLS
  // Where work that blocks on this request's behalf runs (runBlocking()):
  // the server's blocking threads, set by the connection. None outside a
  // server, until a test sets it.
  boost::asio::any_io_executor blocking;

  // Filled by the router for the matched route.
  std::optional<std::string> parameter(std::string_view name) const;
  // The components taken by a catch-all, decoded, in order.
  const std::vector<std::string>& catchAll() const { return catchAll_; }
  // The rest of the raw path from the catch-all's first component on,
  // percent-escapes intact; empty when it took no component.
  const std::string& catchAllRaw() const { return catchAllRaw_; }

  void setParameters(std::map<std::string, std::string, std::less<>> parameters) {
    parameters_ = std::move(parameters);
  }
  void setCatchAll(std::vector<std::string> decoded, std::string raw) {
    catchAll_ = std::move(decoded);
    catchAllRaw_ = std::move(raw);
  }

 private:
  std::string method_;
  std::string target_;
  RequestPath path_;
  std::string query_;
  std::map<std::string, std::string, std::less<>> parameters_;
  std::vector<std::string> catchAll_;
  std::string catchAllRaw_;
  bool carriesSession_ = false;
  std::shared_ptr<CancelSignal> clientGone_;
};

}  // namespace veltrix
