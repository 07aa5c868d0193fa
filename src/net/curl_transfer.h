#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/client_certificates.h"
#include "net/curl_library.h"
#include "net/download_file.h"
#include "net/http_client.h"
#include "net/proxy_route.h"
#include "net/proxy_sign_in.h"
#include "net/url_parts.h"

namespace veltrix::net {

// The multi handle, shared by its client and by the transfers that may still
// wake it after the client is gone; cleaned up after the last of them. Throws
// when libcurl cannot make it.
class CurlMulti {
 public:
  explicit CurlMulti(std::shared_ptr<const CurlLibrary> library);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  CURLM* get() const { return handle_; }
  const CurlLibrary& curl() const { return *library_; }
  const std::shared_ptr<const CurlLibrary>& library() const { return library_; }
  // Ends the worker's curl_multi_poll(); callable from any thread.
  void wake() { library_->multiWakeup(handle_); }

 private:
  std::shared_ptr<const CurlLibrary> library_;
  CURLM* handle_;
};

// One request, from start() to its completion, and the libcurl side of each
// of its hops: the easy handle with the request's policy, the answer as it
// arrives, the redirect rules. Each hop gets an easy handle of its own.
//
// cancel() may be called from any thread; everything else belongs to the
// client's worker thread.
class CurlTransfer : public HttpTransfer {
 public:
  using Clock = std::chrono::steady_clock;

  CurlTransfer(HttpRequest request, std::function<void(HttpResult)> done);

  // On the worker thread, before anything below: the multi handle that
  // cancel() wakes and the libcurl every hop is made with.
  void attach(const std::shared_ptr<CurlMulti>& multi);

  void cancel() override;
  bool cancelRequested() const { return cancelRequested_; }

  // Checks the request before it takes any slot: method, address, scheme,
  // header values. An error means nothing was sent.
  std::optional<HttpError> check();
  bool checked() const { return !method_.empty(); }

  // The current hop's route: none until the router answered. setRoute() may
  // be called from any thread (the router's); the worker takes it with
  // takeRoute(), true once there is one.
  void setRoute(ProxyRoute route);
  bool takeRoute();
  // A route the worker already knows: taken at once, with no wake-up.
  void useRoute(ProxyRoute route);
  bool routeAsked() const { return routeAsked_; }
  void markRouteAsked() { routeAsked_ = true; }
  // The proxy the hop goes through: none for direct or libcurl's own choice.
  std::optional<std::string> proxy() const;
  // After a hop that could not connect: moves on to the route's next proxy
  // and answers true, or false when there is none or the hop got further.
  bool tryNextProxy(CURLcode code);
  // When libcurl is done with the hop, before endHop(): notes what the
  // handle knows of the connection.
  void hopFinished();
  // After a hop: the proxy answered 407 to what was offered.
  bool proxyRefused() const;
  // After a hop: the server asked for a client certificate, none was sent,
  // and it did not answer with a 2xx.
  bool certificateWanted() const;
  // After a hop: the token refused the PIN the hop was given.
  bool pinRefused() const;

  struct HopSettings {
    const std::optional<std::filesystem::path>* extraCaFile = nullptr;
    // For the hop's proxy, when the user gave them; `proxyCredentialsSerial`
    // tells which answer they were.
    std::optional<ProxyCredentials> proxyCredentials;
    std::uint64_t proxyCredentialsSerial = 0;
    // The host may get the user's Kerberos ticket (Negotiate).
    bool negotiate = false;
    // The certificate on a token chosen for the host, with its PIN: sent
    // when the server asks for one, through OpenSSL's PKCS#11 engine.
    std::optional<ClientIdentity> clientIdentity;
  };
  using CurlPtr = std::unique_ptr<CURL, CurlFree<&CurlLibrary::easyCleanup>>;

  // The current hop's easy handle, ready for the multi handle: `spare` (one
  // that another hop left, reset to libcurl's defaults) or a fresh one.
  std::optional<HttpError> prepareHop(const HopSettings& settings, CurlPtr spare = nullptr);
  // The serial of the credentials the last hop offered its proxy (0: none).
  std::uint64_t proxyCredentialsSerial() const { return proxyCredentialsSerial_; }
  CURL* easy() const { return easy_.get(); }
  // Frees the hop's handle (after it has left the multi handle).
  void endHop();
  // As endHop(), but hands the handle back, reset to libcurl's defaults,
  // for another hop to take: none when the hop offered a client
  // certificate (the handle keeps the engine and the sessions it opened).
  CurlPtr endHopKeepingHandle();

  // The server answered with a redirect that the request follows; after the
  // hop ended, followRedirect() points the transfer at the next hop, or
  // answers why it may not go there.
  bool wantsRedirect() const { return redirectTo_.has_value() && !failure_; }
  std::optional<HttpError> followRedirect();

  // The transfer's result once its last hop ended with `code`; a download is
  // put in place here.
  HttpResult outcome(CURLcode code);

  // Calls the completion handler, once; a throwing handler is logged.
  void deliver(HttpResult result);

  const HttpRequest& request() const { return request_; }
  const std::string& host() const { return target_.host; }
  const UrlParts& target() const { return target_; }
  std::string describe() const { return method_ + " " + target_.loggable; }
  Clock::time_point lastData() const { return lastData_; }
  // Starts the total time-out's clock, at the first hop.
  void startClock();

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static CURLcode onSslContext(CURL* easy, void* context, void* user) noexcept;
  static int onVerify(int preverified, X509_STORE_CTX* store) noexcept;
  static int onCertificateRequest(SSL* ssl, X509** certificate, EVP_PKEY** key) noexcept;
  std::optional<HttpError> clientCertificateError(CURLcode code) const;
  HttpError tlsError(CURLcode code, const std::string& library) const;
  bool headersEnded();
  bool store(const char* data, std::size_t bytes);
  void resetAnswer();

  using SlistPtr = std::unique_ptr<curl_slist, CurlFree<&CurlLibrary::slistFreeAll>>;

  std::mutex multiMutex_;  // guards multi_, which cancel() reads
  std::weak_ptr<CurlMulti> multi_;
  // Outlives the handles below.
  std::shared_ptr<const CurlLibrary> library_;
  std::atomic<bool> cancelRequested_{false};
  HttpRequest request_;
  std::function<void(HttpResult)> done_;

  // The current hop.
  UrlParts target_;
  std::string method_;
  bool sendBearer_ = true;
  int redirects_ = 0;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point lastData_;
  std::optional<std::filesystem::path> extraCaFile_;
  // The route of the current hop and which of its proxies it takes.
  std::mutex routeMutex_;  // guards pendingRoute_
  std::optional<ProxyRoute> pendingRoute_;
  std::optional<ProxyRoute> route_;
  std::size_t proxyIndex_ = 0;
  bool routeAsked_ = false;
  std::uint64_t proxyCredentialsSerial_ = 0;
  // What certificate verification saw: the first failure (OpenSSL's code, 0
  // for none) and the issuer of the certificate it was about (else the
  // server's own certificate's issuer).
  int verifyError_ = 0;
  std::string verifyIssuer_;
  std::string leafIssuer_;
  // The client certificate the hop offers (none: none), and whether the
  // server asked for one.
  std::optional<TokenCertificate> offered_;
  bool certificateRequested_ = false;
  CurlPtr easy_;
  SlistPtr headerList_;
  char errorText_[CURL_ERROR_SIZE] = {};

  // What the current hop received.
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t headerBytes_ = 0;
  bool answerStarted_ = false;
  std::string memory_;
  std::uint64_t received_ = 0;
  std::uint64_t total_ = 0;
  std::unique_ptr<DownloadFile> file_;
  std::optional<std::string> redirectTo_;
  std::optional<HttpError> failure_;
  // The answer so far is the proxy's 407, not the server's.
  bool proxyAsks_ = false;
  // Read by hopFinished(): the proxy's answer to CONNECT, whether the hop
  // got connected at all.
  long connectCode_ = 0;
  bool connected_ = false;
};

}  // namespace veltrix::net
