#include "net/curl_transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "foundation/log.h"
#include "net/certificate_name.h"
#include "net/tls_problem.h"

namespace veltrix::net {
namespace {

// Large reads keep a big download from costing a system call per 16 KiB.
constexpr long kFileBufferBytes = 512 * 1024;
// The buffer of a file expected to be smaller than that: its size, within
// libcurl's smallest and below malloc's default mapping threshold (128 KiB),
// so that a run of small files reuses heap memory instead of mapping,
// faulting in and unmapping half a MiB each.
constexpr long kSmallFileMinBuffer = 16 * 1024;
constexpr long kSmallFileMaxBuffer = 96 * 1024;

long fileBufferBytes(const std::optional<std::uint64_t>& expected) {
  if (!expected || *expected >= static_cast<std::uint64_t>(kFileBufferBytes)) return kFileBufferBytes;
  return std::clamp(static_cast<long>(*expected) + 1, kSmallFileMinBuffer, kSmallFileMaxBuffer);
}
// All header lines of one hop together; a server that never ends its headers
// must not fill our memory.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool schemeAllowed(Scheme allowed, const std::string& scheme) {
  return scheme == "https" || (scheme == "http" && allowed == Scheme::HttpAndHttps);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError error(HttpErrorKind kind, std::string message, long status = 0) {
  return HttpError{kind, std::move(message), status};
}

HttpError tooLarge(std::uint64_t cap, const char* what = "answer") {
  return error(HttpErrorKind::TooLarge, std::string("the ") + what + " is over " + std::to_string(cap) + " bytes");
}

HttpErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Refused;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return HttpErrorKind::Tls;
    default:
      return HttpErrorKind::Transport;
  }
}

// The ex_data slot of an SSL_CTX that points at the transfer whose
// connection it verifies.
int transferIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

CertificateProblem problemOf(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CertificateProblem::UntrustedIssuer;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return CertificateProblem::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertificateProblem::NotYetValid;
    case X509_V_ERR_CERT_REVOKED:
      return CertificateProblem::Revoked;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateProblem::WrongHost;
    default:
      return CertificateProblem::Other;
  }
}

// A hop that failed before anything came back may try the route's next
// proxy.
bool isConnectFailure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_PROXY;
}

}  // namespace

CurlMulti::CurlMulti(std::shared_ptr<const CurlLibrary> library)
    : library_(std::move(library)), handle_(library_->multiInit()) {
  if (!handle_) throw std::runtime_error("curl_multi_init failed");
}

CurlMulti::~CurlMulti() { library_->multiCleanup(handle_); }

CurlTransfer::CurlTransfer(HttpRequest request, std::function<void(HttpResult)> done)
    : request_(std::move(request)), done_(std::move(done)) {}

void CurlTransfer::attach(const std::shared_ptr<CurlMulti>& multi) {
  library_ = multi->library();
  std::lock_guard lock(multiMutex_);
  multi_ = multi;
}

void CurlTransfer::cancel() {
  cancelRequested_ = true;
  // Before attach() there is nothing to wake: the worker has yet to take the
  // transfer and sees the request when it does.
  std::shared_ptr<CurlMulti> multi;
  {
    std::lock_guard lock(multiMutex_);
    multi = multi_.lock();
  }
  if (multi) multi->wake();
}

void CurlTransfer::deliver(HttpResult result) {
  // Without a successful commit the temporary file goes now.
  file_.reset();
  auto done = std::move(done_);
  if (!done) return;
  try {
    done(std::move(result));
  } catch (const std::exception& e) {
    Log().error(std::string("HTTP completion handler failed: ") + e.what());
  } catch (...) {
    Log().error("HTTP completion handler failed");
  }
}

void CurlTransfer::startClock() {
  if (!deadline_ && request_.totalTimeout.count() > 0) deadline_ = Clock::now() + request_.totalTimeout;
}

std::optional<HttpError> CurlTransfer::check() {
  if (request_.method != "GET" && request_.method != "POST") {
    return error(HttpErrorKind::Refused, "method " + request_.method + " is not supported");
  }
  auto target = parseUrl(*library_, request_.url);
  if (!target) return error(HttpErrorKind::Refused, "not a valid address: " + loggableUrl(*library_, request_.url));
  if (!schemeAllowed(request_.schemes, target->scheme)) {
    return error(HttpErrorKind::Refused, target->scheme + " addresses are not allowed: " + target->loggable);
  }
  // A line break would let a value add headers of its own.
  for (const auto& [name, value] : request_.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      return error(HttpErrorKind::Refused, "invalid request header");
    }
  }
  if (hasLineBreak(request_.contentType) || (request_.bearerToken && hasLineBreak(*request_.bearerToken))) {
    return error(HttpErrorKind::Refused, "invalid request header");
  }
  target_ = *target;
  method_ = request_.method;
  return std::nullopt;
}

void CurlTransfer::setRoute(ProxyRoute route) {
  {
    std::lock_guard lock(routeMutex_);
    pendingRoute_ = std::move(route);
  }
  std::shared_ptr<CurlMulti> multi;
  {
    std::lock_guard lock(multiMutex_);
    multi = multi_.lock();
  }
  if (multi) multi->wake();
}

void CurlTransfer::useRoute(ProxyRoute route) {
  route_ = std::move(route);
  proxyIndex_ = 0;
}

bool CurlTransfer::takeRoute() {
  if (route_) return true;
  std::lock_guard lock(routeMutex_);
  if (!pendingRoute_) return false;
  route_ = std::move(pendingRoute_);
  pendingRoute_.reset();
  proxyIndex_ = 0;
  return true;
}

std::optional<std::string> CurlTransfer::proxy() const {
  if (!route_ || route_->leftToLibcurl() || proxyIndex_ >= route_->proxies.size()) return std::nullopt;
  const auto& proxy = route_->proxies[proxyIndex_];
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

bool CurlTransfer::tryNextProxy(CURLcode code) {
  if (!route_ || failure_ || answerStarted_ || received_ > 0) return false;
  bool connectFailed = isConnectFailure(code);
  if (!connectFailed && code == CURLE_OPERATION_TIMEDOUT) connectFailed = !connected_;
  if (!connectFailed || proxyIndex_ + 1 >= route_->proxies.size()) return false;
  const std::string from = route_->proxies[proxyIndex_].empty() ? "direct" : withoutUserInfo(route_->proxies[proxyIndex_]);
  ++proxyIndex_;
  const std::string to = route_->proxies[proxyIndex_].empty() ? "direct" : withoutUserInfo(route_->proxies[proxyIndex_]);
  Log().info("HTTP: " + target_.host + ": " + from + " cannot be reached, trying " + to);
  return true;
}

void CurlTransfer::hopFinished() {
  if (!easy_) return;
  library_->easyGetinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode_);
  curl_off_t connected = 0;
  library_->easyGetinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connected);
  connected_ = connected > 0;
}

bool CurlTransfer::proxyRefused() const { return proxy() && (connectCode_ == 407 || (proxyAsks_ && status_ == 407)); }

void CurlTransfer::resetAnswer() {
  status_ = 0;
  headers_.clear();
  headerBytes_ = 0;
  answerStarted_ = false;
  memory_.clear();
  received_ = 0;
  total_ = 0;
  file_.reset();
  redirectTo_.reset();
  failure_.reset();
  errorText_[0] = '\0';
  verifyError_ = 0;
  proxyAsks_ = false;
  connectCode_ = 0;
  connected_ = false;
  verifyIssuer_.clear();
  leafIssuer_.clear();
  offered_.reset();
  certificateRequested_ = false;
}

std::optional<HttpError> CurlTransfer::prepareHop(const HopSettings& settings, CurlPtr spare) {
  const std::optional<std::filesystem::path> noFile;
  const auto& extraCaFile = settings.extraCaFile ? *settings.extraCaFile : noFile;
  resetAnswer();
  const CurlLibrary& curl = *library_;
  // Every option below is set on each hop, a spare handle's included: it
  // comes back reset, with nothing of the hop it served before.
  easy_ = spare ? std::move(spare) : CurlPtr(curl.easyInit(), {&curl});
  CURL* easy = easy_.get();
  if (!easy) return error(HttpErrorKind::Transport, "curl_easy_init failed");
  const char* protocols = request_.schemes == Scheme::HttpsOnly ? "https" : "http,https";
  curl.easySetopt(easy, CURLOPT_URL, target_.url.c_str());
  curl.easySetopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl.easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl.easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl.easySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(std::max<std::int64_t>(1, request_.connectTimeout.count())));
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    if (left <= 0) return error(HttpErrorKind::Timeout, "time-out after redirects");
    curl.easySetopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  curl.easySetopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl.easySetopt(easy, CURLOPT_HEADERDATA, this);
  curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  curl.easySetopt(easy, CURLOPT_WRITEDATA, this);
  curl.easySetopt(easy, CURLOPT_PRIVATE, this);
  curl.easySetopt(easy, CURLOPT_ERRORBUFFER, errorText_);
  if (request_.destination) curl.easySetopt(easy, CURLOPT_BUFFERSIZE, fileBufferBytes(request_.expectedFileBytes));
  // The system's trust store is libcurl's default; a test's CA is added to
  // it, and every connection's verification is watched for the words of a
  // failure.
  extraCaFile_ = extraCaFile;
  curl.easySetopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlTransfer::onSslContext);
  curl.easySetopt(easy, CURLOPT_SSL_CTX_DATA, this);
  if (settings.clientIdentity && settings.clientIdentity->pin && target_.scheme == "https") {
    // The key stays on the token: OpenSSL's PKCS#11 engine signs with it
    // there, through p11-kit's proxy of the user's modules. The PIN is
    // libcurl's key password, which it hands to the engine's login only.
    const auto& identity = *settings.clientIdentity;
    if (curl.easySetopt(easy, CURLOPT_SSLENGINE, "pkcs11") != CURLE_OK) {
      return error(HttpErrorKind::Tls, target_.host +
                                           ": a client certificate is needed, and OpenSSL's PKCS#11 engine "
                                           "(libengine-pkcs11-openssl) is not installed");
    }
    curl.easySetopt(easy, CURLOPT_SSLCERTTYPE, "ENG");
    curl.easySetopt(easy, CURLOPT_SSLCERT, identity.certificate.certificateUri.c_str());
    curl.easySetopt(easy, CURLOPT_SSLKEYTYPE, "ENG");
    curl.easySetopt(easy, CURLOPT_SSLKEY, identity.certificate.keyUri.c_str());
    curl.easySetopt(easy, CURLOPT_KEYPASSWD, identity.pin->c_str());
    offered_ = identity.certificate;
  }

  // The route: a proxy, or "" for none even where the environment names one;
  // nothing set leaves libcurl to its environment variables.
  proxyCredentialsSerial_ = 0;
  if (route_ && !route_->leftToLibcurl()) {
    const auto proxy = this->proxy();
    curl.easySetopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (proxy) {
      // The tunnel's own answer is the proxy's business, not the caller's.
      curl.easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      if (settings.proxyCredentials) {
        // What the user typed is a password: Negotiate takes a ticket instead.
        curl.easySetopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE));
        curl.easySetopt(easy, CURLOPT_PROXYUSERNAME, settings.proxyCredentials->user.c_str());
        curl.easySetopt(easy, CURLOPT_PROXYPASSWORD, settings.proxyCredentials->password.c_str());
        proxyCredentialsSerial_ = settings.proxyCredentialsSerial;
      } else {
        // Every scheme; an empty user lets Negotiate use the ticket and NTLM
        // the single sign-on, without asking anyone.
        curl.easySetopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        curl.easySetopt(easy, CURLOPT_PROXYUSERPWD, ":");
      }
    }
  }

  curl_slist* list = nullptr;
  auto add = [&list, &curl](const std::string& line) {
    if (auto* grown = curl.slistAppend(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : request_.headers) add(name + ": " + value);
  if (method_ == "POST") {
    curl.easySetopt(easy, CURLOPT_POST, 1L);
    curl.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl.easySetopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
    if (!request_.contentType.empty()) add("Content-Type: " + request_.contentType);
    // No round trip waiting for "100 Continue" before the body.
    add("Expect:");
  } else {
    curl.easySetopt(easy, CURLOPT_HTTPGET, 1L);
  }
  headerList_ = SlistPtr(list, {&curl});
  curl.easySetopt(easy, CURLOPT_HTTPHEADER, list);
  if (request_.bearerToken && sendBearer_) {
    curl.easySetopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl.easySetopt(easy, CURLOPT_XOAUTH2_BEARER, request_.bearerToken->c_str());
  } else if (settings.negotiate) {
    // The user's Kerberos ticket, for a host the administrator listed and
    // only when it asks: with one scheme alone libcurl would send it up
    // front, CURLAUTH_ONLY waits for the 401. libcurl never delegates it.
    curl.easySetopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_ONLY));
    curl.easySetopt(easy, CURLOPT_USERPWD, ":");
  }
  lastData_ = Clock::now();
  return std::nullopt;
}

void CurlTransfer::endHop() {
  easy_.reset();
  headerList_.reset();
}

CurlTransfer::CurlPtr CurlTransfer::endHopKeepingHandle() {
  CurlPtr easy = std::move(easy_);
  headerList_.reset();
  if (!easy || offered_) return nullptr;
  // Options, callbacks and their data, credentials, headers, the proxy and
  // the authentication state go back to libcurl's defaults.
  library_->easyReset(easy.get());
  return easy;
}

CURLcode CurlTransfer::onSslContext(CURL*, void* context, void* user) noexcept {
  try {
    auto& transfer = *static_cast<CurlTransfer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(context);
    if (transfer.extraCaFile_) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      if (!store || X509_STORE_load_file(store, transfer.extraCaFile_->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
    // The connection's handshake runs within this transfer's hop: the
    // context points at it only while it is being verified here.
    SSL_CTX_set_ex_data(ctx, transferIndex(), &transfer);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &CurlTransfer::onVerify);
    // Called only when the server asks for a certificate and the hop has
    // none to give.
    SSL_CTX_set_client_cert_cb(ctx, &CurlTransfer::onCertificateRequest);
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

// Notes what verification found; its verdict stays OpenSSL's.
int CurlTransfer::onVerify(int preverified, X509_STORE_CTX* store) noexcept {
  try {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* transfer = ssl ? static_cast<CurlTransfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex())) : nullptr;
    if (transfer == nullptr) return preverified;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (X509_STORE_CTX_get_error_depth(store) == 0 && certificate) {
      transfer->leafIssuer_ = certificateNameText(X509_get_issuer_name(certificate));
    }
    if (!preverified && transfer->verifyError_ == 0) {
      transfer->verifyError_ = X509_STORE_CTX_get_error(store);
      if (certificate) transfer->verifyIssuer_ = certificateNameText(X509_get_issuer_name(certificate));
    }
  } catch (...) {
  }
  return preverified;
}

int CurlTransfer::onCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) noexcept {
  auto* transfer = static_cast<CurlTransfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex()));
  if (transfer != nullptr) transfer->certificateRequested_ = true;
  return 0;  // none: the handshake goes on without one
}

bool CurlTransfer::certificateWanted() const {
  return certificateRequested_ && !offered_ && status_ / 100 != 2;
}

bool CurlTransfer::pinRefused() const {
  // The engine found the certificate (the card is there) but could not log
  // in to use its key.
  return offered_ && std::string_view(errorText_).find("private key") != std::string_view::npos;
}

// A hop that offered a certificate on a token and could not use it: the
// engine's own words name neither the card nor the certificate.
std::optional<HttpError> CurlTransfer::clientCertificateError(CURLcode code) const {
  if (!offered_) return std::nullopt;
  // Loading the certificate or the key failed, or the handshake failed in
  // the token (the card went after the engine had found the key).
  const bool loading = code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_ENGINE_INITFAILED ||
                       code == CURLE_SSL_ENGINE_NOTFOUND || code == CURLE_SSL_ENGINE_SETFAILED;
  const bool signing = kindOf(code) == HttpErrorKind::Tls && verifyError_ == 0 &&
                       std::string_view(errorText_).find("PKCS#11") != std::string_view::npos;
  if (!loading && !signing) return std::nullopt;
  const std::string what = "the client certificate \"" + offered_->subject + "\"";
  if (pinRefused()) {
    return error(HttpErrorKind::Tls, target_.host + ": the token " + offered_->token + " did not accept the PIN for " + what);
  }
  return error(HttpErrorKind::Tls, target_.host + ": " + what + " cannot be used: its smart card or token (" +
                                       offered_->token + ") is not there");
}

HttpError CurlTransfer::tlsError(CURLcode code, const std::string& library) const {
  CertificateProblem problem = CertificateProblem::Other;
  std::string issuer = leafIssuer_;
  std::string detail = library;
  if (verifyError_ != 0) {
    problem = problemOf(verifyError_);
    if (!verifyIssuer_.empty()) issuer = verifyIssuer_;
    detail = X509_verify_cert_error_string(verifyError_);
  } else if (code == CURLE_PEER_FAILED_VERIFICATION && library.find("subject name") != std::string::npos) {
    problem = CertificateProblem::WrongHost;
  } else if (issuer.empty()) {
    // No certificate was looked at: the handshake itself failed.
    return error(HttpErrorKind::Tls, target_.host + ": no secure connection (" + library + ")");
  }
  const std::string text = certificateProblemText(target_.host, problem, issuer, detail);
  Log().warning("HTTP " + describe() + ": " + text);
  return error(HttpErrorKind::Tls, text);
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  const std::size_t bytes = size * count;
  try {
    transfer.lastData_ = Clock::now();
    transfer.headerBytes_ += bytes;
    if (transfer.headerBytes_ > kMaxHeaderBytes) {
      transfer.failure_ = tooLarge(kMaxHeaderBytes, "answer's header block");
      return 0;
    }
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      // Each status line (interim answers, proxies) starts a new header block.
      transfer.headers_.clear();
      transfer.proxyAsks_ = false;
      return bytes;
    }
    if (trim(line).empty()) return transfer.headersEnded() ? bytes : 0;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    transfer.headers_.emplace_back(toLower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return bytes;
  } catch (...) {
    transfer.failure_ = error(HttpErrorKind::Transport, "cannot read the answer's headers");
    return 0;
  }
}

// The end of a header block; false aborts the hop (a redirect to follow, or a
// failure already recorded).
bool CurlTransfer::headersEnded() {
  long status = 0;
  library_->easyGetinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer; the real one follows
  status_ = status;
  if (status == 407 && proxy()) {
    // The proxy wants a sign-in: libcurl answers it itself when it can, and
    // otherwise the client asks for credentials. Its page is nobody's answer.
    proxyAsks_ = true;
    return true;
  }
  answerStarted_ = true;
  auto header = [this](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : headers_) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  if (isRedirect(status) && request_.followRedirects) {
    if (const auto* location = header("location"); location && !location->empty()) {
      redirectTo_ = *location;
      return false;
    }
  }
  std::optional<std::uint64_t> announced;
  if (const auto* length = header("content-length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) announced = total_ = value;
  }
  const std::optional<std::uint64_t> cap =
      request_.destination ? request_.maxFileBytes : std::optional<std::uint64_t>(request_.maxBodyBytes);
  if (cap && total_ > *cap) {
    failure_ = tooLarge(*cap);
    return false;
  }
  if (request_.destination) {
    if (status / 100 != 2) {
      failure_ = error(HttpErrorKind::Status, "status " + std::to_string(status), status);
      return false;
    }
    std::string problem;
    file_ = DownloadFile::create(*request_.destination, request_.destinationFolder, &problem);
    if (!file_) {
      failure_ = error(HttpErrorKind::File, problem);
      return false;
    }
    if (request_.fileStarted) request_.fileStarted(file_->temporaryPath(), announced);
  }
  return true;
}

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<CurlTransfer*>(user);
  const std::size_t bytes = size * count;
  try {
    transfer.lastData_ = Clock::now();
    if (transfer.proxyAsks_) return bytes;
    if (!transfer.store(data, bytes)) return 0;
    if (transfer.request_.progress) {
      try {
        transfer.request_.progress(transfer.received_, transfer.total_);
      } catch (...) {
        // A failing progress report does not fail the download.
      }
    }
    return bytes;
  } catch (...) {
    transfer.failure_ = error(HttpErrorKind::Transport, "cannot store the answer");
    return 0;
  }
}

bool CurlTransfer::store(const char* data, std::size_t bytes) {
  const std::uint64_t after = received_ + bytes;
  if (request_.destination) {
    if (request_.maxFileBytes && after > *request_.maxFileBytes) {
      failure_ = tooLarge(*request_.maxFileBytes);
      return false;
    }
    std::string problem;
    if (!file_) {
      failure_ = error(HttpErrorKind::File, "no file to write into");
      return false;
    }
    if (!file_->write(data, bytes, &problem)) {
      failure_ = error(HttpErrorKind::File, problem);
      return false;
    }
  } else {
    if (after > request_.maxBodyBytes) {
      failure_ = tooLarge(request_.maxBodyBytes);
      return false;
    }
    memory_.append(data, bytes);
  }
  received_ = after;
  return true;
}

std::optional<HttpError> CurlTransfer::followRedirect() {
  const std::string location = *redirectTo_;
  if (++redirects_ > request_.maxRedirects) return error(HttpErrorKind::Refused, "too many redirects");
  auto next = resolveUrl(*library_, target_.url, location);
  if (!next) return error(HttpErrorKind::Refused, "redirect to an address that is not allowed");
  if (!schemeAllowed(request_.schemes, next->scheme)) {
    return error(HttpErrorKind::Refused, "redirect to a " + next->scheme + " address is not allowed");
  }
  if (next->origin() != target_.origin()) {
    // Credentials are for the server the caller named, never for the one it
    // sends us on to.
    sendBearer_ = false;
    std::erase_if(request_.headers, [](const auto& header) {
      const std::string name = toLower(header.first);
      return name == "authorization" || name == "cookie";
    });
  }
  if (method_ == "POST" && (status_ == 301 || status_ == 302 || status_ == 303)) {
    method_ = "GET";
    request_.method = "GET";
    request_.body.clear();
    request_.contentType.clear();
  }
  if (next->origin() != target_.origin()) {
    // Another host may have another way out.
    route_.reset();
    routeAsked_ = false;
    std::lock_guard lock(routeMutex_);
    pendingRoute_.reset();
  }
  target_ = *next;
  return std::nullopt;
}

HttpResult CurlTransfer::outcome(CURLcode code) {
  if (failure_) return std::move(*failure_);
  if (proxyRefused()) {
    return error(HttpErrorKind::Transport,
                 "the proxy " + proxyKey(*proxy()) + " refused the request: it asks for a sign-in that was not given");
  }
  if (code != CURLE_OK) {
    if (auto failed = clientCertificateError(code)) {
      Log().warning("HTTP " + describe() + ": " + failed->message);
      return std::move(*failed);
    }
    if (kindOf(code) == HttpErrorKind::Tls) {
      return tlsError(code, errorText_[0] != '\0' ? std::string(errorText_) : library_->easyStrerror(code));
    }
    std::string message = library_->easyStrerror(code);
    if (errorText_[0] != '\0') message += " (" + std::string(errorText_) + ")";
    if (auto through = proxy()) message += " through the proxy " + proxyKey(*through);
    return error(kindOf(code), message);
  }
  HttpResponse response;
  response.status = status_;
  response.headers = std::move(headers_);
  response.effectiveUrl = target_.url;
  response.bytesReceived = received_;
  if (const auto& destination = request_.destination) {
    // An answer without headers never made the file.
    if (!file_ && !answerStarted_) return error(HttpErrorKind::Transport, "no answer");
    std::string problem = "no file to put in place";
    if (!file_ || !file_->commit(&problem, request_.syncToDisk)) return error(HttpErrorKind::File, problem);
    response.file = *destination;
  } else {
    response.body = std::move(memory_);
  }
  return response;
}

}  // namespace veltrix::net
