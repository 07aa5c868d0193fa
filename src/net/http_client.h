#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/client_certificates.h"

namespace veltrix::net {

class DownloadFolder;
class ProxyResolver;
class ProxySignIn;

// Every outgoing HTTP request of the application goes through HttpClient.
//
// Threads: start() and cancel() may be called from any thread. Transfers run
// on the client's own worker thread(s) (libcurl's multi interface); the
// completion and progress callbacks are called there, never on the main
// thread or on the local server's I/O threads. A caller that needs its
// answer elsewhere posts it on (runOnMain, asio::post, ...).
//
// Policy (per request, never relaxed globally): certificate verification is
// always on; no cookies, no netrc; redirects only to http(s), at most
// `maxRedirects`; a bearer token is sent with CURLAUTH_BEARER and never to
// another host after a redirect; at most `perHostLimit` transfers of one queue
// run at once per host, the rest of that queue wait their turn. The log never holds a URL's query or
// fragment, a bearer token, a POST body or a proxy's credentials.
//
// Route: each request goes the way the desktop says for its URL (the
// `proxyResolver`, asked off the caller's thread and kept per origin for a
// short while); loopback hosts always go direct. Proxies are tried in the
// order given, the next one when a proxy cannot be reached. A proxy is
// offered every sign-in scheme; when it still answers 407, `proxySignIn` is
// asked for a user name and password, once per proxy at a time.

enum class Scheme : std::uint8_t { HttpsOnly, HttpAndHttps };

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  // Requests of one queue share the per-host limit, first come, first
  // served; those of different queues never wait for each other. A caller
  // whose requests must not be held up by others' (one clipboard write, one
  // drag) takes a queue of its own with HttpClient::newQueue().
  std::uint64_t queue = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // POST only: the body and its content type.
  std::string body;
  std::string contentType;
  // Sent as "Authorization: Bearer <token>" to the request's own host only.
  std::optional<std::string> bearerToken;

  // http is refused unless the caller allows it (loopback test servers, the
  // clipboard fetcher's http addresses).
  Scheme schemes = Scheme::HttpsOnly;
  bool followRedirects = true;
  long maxRedirects = 5;

  std::chrono::milliseconds connectTimeout{10'000};
  // The whole transfer, redirects included, counted from when it gets its
  // first slot (time spent waiting behind the per-host limit does not count);
  // 0 = no overall limit.
  std::chrono::milliseconds totalTimeout{0};
  // No data received for this long ends the transfer; 0 = no idle limit.
  std::chrono::milliseconds idleTimeout{60'000};

  // The body goes into memory up to `maxBodyBytes` (an answer over the cap
  // fails with TooLarge) unless `destination` is set: then it streams into a
  // hidden temporary file in the destination's folder (created exclusively,
  // never following a symlink, mode 0666 & umask), fsynced and renamed over
  // the destination only when the whole answer arrived with a 2xx status.
  // On any failure or cancel the temporary file is removed and an existing
  // destination is left as it was.
  std::size_t maxBodyBytes = 1024 * 1024;
  std::optional<std::filesystem::path> destination;
  // With a destination: its folder, already open (a caller writing many
  // files into one folder opens it once); the file is made and renamed in it
  // without walking the folder's path again. Ignored unless it was opened at
  // the destination's folder.
  std::shared_ptr<const DownloadFolder> destinationFolder;
  // With a destination: an answer longer than this fails with TooLarge.
  std::optional<std::uint64_t> maxFileBytes;
  // With a destination: the size the caller expects, if it knows; only a
  // hint for the receive buffer (a small file gets a small one).
  std::optional<std::uint64_t> expectedFileBytes;
  // With a destination: sync the file and its folder to the disk before and
  // after the rename. Temporary copies that a crash makes worthless anyway
  // (the clipboard's) turn it off; the rename still makes them whole or absent.
  bool syncToDisk = true;

  // Bytes received so far and the total when the server said it (else 0).
  // Called on the client's thread, never with a decreasing count. With a
  // destination, the bytes counted are in the temporary file when it is called.
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
  // With a destination: called once the answer's body begins, before any of
  // it is written, with the hidden temporary file it goes into (renamed over
  // the destination when whole, removed on failure) and the length the server
  // announced, if it did. On the client's thread.
  std::function<void(const std::filesystem::path& temporary, std::optional<std::uint64_t> length)> fileStarted;
};

struct HttpResponse {
  long status = 0;
  // Header names in lower case, in the order received (of the final answer
  // after redirects).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                     // empty when streamed to a file
  std::optional<std::filesystem::path> file;  // the destination, when written
  std::string effectiveUrl;             // after redirects
  std::uint64_t bytesReceived = 0;

  // The first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view lowerName) const;
};

enum class HttpErrorKind : std::uint8_t {
  Refused,    // scheme, redirect or address not allowed by the request's policy
  Transport,  // connection, DNS, protocol
  Tls,        // handshake or certificate verification
  Timeout,    // connect, total or idle time-out
  TooLarge,   // body over maxBodyBytes / maxFileBytes
  Status,     // streamed to a file and the status was not 2xx (nothing written)
  File,       // the destination could not be written
  Cancelled,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;  // for logs; holds no query, token or body
  long status = 0;      // with Status: the answer's status
};

using HttpResult = std::variant<HttpResponse, HttpError>;

// A running transfer. cancel() is callable from any thread, any number of
// times; the completion then reports Cancelled unless it had already
// finished.
class HttpTransfer {
 public:
  virtual ~HttpTransfer() = default;
  virtual void cancel() = 0;
};

class HttpClient {
 public:
  struct Options {
    std::size_t perHostLimit = 8;
    // PEM file of extra trust anchors, added to the system's. Tests use it
    // for their own CA; the application leaves it empty.
    std::optional<std::filesystem::path> extraCaFile;
    // Where requests go: null is GIO's default resolver, the page's.
    std::shared_ptr<ProxyResolver> proxyResolver;
    // Who gives a proxy's credentials; null: a proxy that wants a password
    // fails the request.
    std::shared_ptr<ProxySignIn> proxySignIn;
    // Hosts that may get the user's Kerberos ticket (Negotiate), as the
    // managed setting "AuthNegotiateHosts" lists them ("*.corp.example.com");
    // empty: none.
    std::string negotiateHosts;
    // Client certificates on the user's tokens: the one chosen for a host
    // (by the page or here) goes with every request to it. A host that asks
    // for one when none was chosen gets the prompt's picker, then its PIN
    // dialog, and the request is tried again with the choice; a PIN the token
    // refuses is asked for again. "Cancel" fails the request as Cancelled.
    // Null choices: no client certificates.
    ClientCertificates clientCertificates;
  };

  virtual ~HttpClient() = default;

  // Starts a transfer; `done` is called exactly once with its result, on the
  // client's thread. The returned handle may be dropped without cancelling.
  virtual std::shared_ptr<HttpTransfer> start(HttpRequest request, std::function<void(HttpResult)> done) = 0;

  // A job is about to start requests: the client gets ready for them on its
  // own thread (libcurl is loaded there, if it is not yet) while the caller
  // does the rest of its set-up, so that the first request does not wait for
  // it. Any thread; returns at once; does nothing else.
  virtual void prepare() {}

  // start() and wait for the result. Blocks the calling thread: never call it
  // on the main thread, on a server I/O thread or from one of the client's
  // own callbacks (it would wait for itself).
  HttpResult perform(HttpRequest request);

  // A queue no other caller has. Callable from any thread.
  static std::uint64_t newQueue();

  // A client on libcurl (the application's: default options; tests: another
  // CA, another per-host limit).
  // Destroying it reports Cancelled for whatever is still queued or running
  // and joins its thread, so never destroy it from one of its callbacks.
  static std::unique_ptr<HttpClient> create(Options options);
};

}  // namespace veltrix::net
