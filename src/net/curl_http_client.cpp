#include "net/curl_http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/c_handles.h"
#include "foundation/log.h"
#include "foundation/signal_stack.h"
#include "net/download_file.h"
#include "net/url_parts.h"

namespace veltrix::net {
namespace {

using Clock = std::chrono::steady_clock;
using CurlPtr = std::unique_ptr<CURL, CFree<curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CFree<curl_slist_free_all>>;

// Large reads keep a big download from costing a system call per 16 KiB.
constexpr long kFileBufferBytes = 512 * 1024;
// The longest the worker sleeps without looking at cancellations and idle
// transfers, in case a wakeup is lost.
constexpr std::chrono::milliseconds kMaxPoll{1000};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct Core;

// One request, from start() to its completion; each redirect hop gets a new
// easy handle. Everything but `cancelRequested` and `core` belongs to the
// worker thread.
struct Job : HttpTransfer {
  std::weak_ptr<Core> core;
  std::atomic<bool> cancelRequested{false};
  void cancel() override;

  HttpRequest request;
  std::function<void(HttpResult)> done;

  // The current hop.
  UrlParts target;
  std::string method;
  bool sendBearer = true;
  int redirects = 0;
  std::optional<Clock::time_point> deadline;
  Clock::time_point lastData;
  CurlPtr easy;
  SlistPtr headerList;
  char errorText[CURL_ERROR_SIZE] = {};

  // What the current hop received.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool answerStarted = false;
  std::string memory;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::unique_ptr<DownloadFile> file;
  std::optional<std::string> redirectTo;
  std::optional<HttpError> failure;

  void resetAnswer() {
    status = 0;
    headers.clear();
    answerStarted = false;
    memory.clear();
    received = 0;
    total = 0;
    file.reset();
    redirectTo.reset();
    failure.reset();
    errorText[0] = '\0';
  }

  std::string describe() const { return method + " " + target.loggable; }
};

// What start() and cancel() share with the worker thread. The multi handle
// lives as long as the last Job that may still wake it.
struct Core {
  CURLM* multi = nullptr;
  std::mutex mutex;  // guards incoming, stopping
  std::deque<std::shared_ptr<Job>> incoming;
  bool stopping = false;

  Core() : multi(curl_multi_init()) {}
  ~Core() { curl_multi_cleanup(multi); }
  void wake() { curl_multi_wakeup(multi); }
};

void Job::cancel() {
  cancelRequested = true;
  if (auto owner = core.lock()) owner->wake();
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(Options options) : options_(std::move(options)), core_(std::make_shared<Core>()) {
    if (!core_->multi) throw std::runtime_error("curl_multi_init failed");
    worker_ = std::thread([this] {
      ScopedSignalStack signalStack;
      run();
    });
  }

  ~CurlHttpClient() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->wake();
    worker_.join();
  }

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  std::shared_ptr<HttpTransfer> start(HttpRequest request, std::function<void(HttpResult)> done) override {
    auto job = std::make_shared<Job>();
    job->core = core_;
    job->request = std::move(request);
    job->done = std::move(done);
    bool stopped = false;
    {
      std::lock_guard lock(core_->mutex);
      stopped = core_->stopping;
      if (!stopped) core_->incoming.push_back(job);
    }
    if (stopped) {
      deliver(*job, error(HttpErrorKind::Cancelled, "the HTTP client is shutting down"));
    } else {
      core_->wake();
    }
    return job;
  }

 private:
  void run();
  bool admit(const std::shared_ptr<Job>& job);
  bool startHop(Job& job);
  void hopFinished(const std::shared_ptr<Job>& job, CURLcode code);
  bool followRedirect(Job& job);
  void detach(Job& job);
  void finish(Job& job, HttpResult result);
  static void deliver(Job& job, HttpResult result);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static CURLcode onSslContext(CURL* easy, void* context, void* user) noexcept;
  static bool headersEnded(Job& job);

  std::string hostKey(const Job& job) const { return job.target.host; }

  Options options_;
  std::shared_ptr<Core> core_;
  std::thread worker_;

  // Worker thread only.
  std::deque<std::shared_ptr<Job>> waiting_;
  std::vector<std::shared_ptr<Job>> active_;
  std::map<std::string, std::size_t> perHost_;
};

void CurlHttpClient::deliver(Job& job, HttpResult result) {
  auto done = std::move(job.done);
  if (!done) return;
  try {
    done(std::move(result));
  } catch (const std::exception& e) {
    Log().error(std::string("HTTP completion handler failed: ") + e.what());
  } catch (...) {
    Log().error("HTTP completion handler failed");
  }
}

void CurlHttpClient::finish(Job& job, HttpResult result) {
  // Without a successful commit the temporary file goes with it.
  job.file.reset();
  if (auto* failed = std::get_if<HttpError>(&result)) {
    Log().verbose("HTTP " + job.describe() + " failed: " + failed->message);
  } else {
    const auto& response = std::get<HttpResponse>(result);
    Log().verbose("HTTP " + job.describe() + ": " + std::to_string(response.status) + ", " +
                  std::to_string(response.bytesReceived) + " bytes");
  }
  deliver(job, std::move(result));
}

// Checks the request before it takes any slot; false when it was answered.
bool CurlHttpClient::admit(const std::shared_ptr<Job>& job) {
  const HttpRequest& request = job->request;
  if (request.method != "GET" && request.method != "POST") {
    finish(*job, error(HttpErrorKind::Refused, "method " + request.method + " is not supported"));
    return false;
  }
  job->method = request.method;
  auto target = parseUrl(request.url);
  if (!target) {
    finish(*job, error(HttpErrorKind::Refused, "not a valid address: " + loggableUrl(request.url)));
    return false;
  }
  job->target = *target;
  if (!schemeAllowed(request.schemes, target->scheme)) {
    finish(*job, error(HttpErrorKind::Refused, target->scheme + " addresses are not allowed: " + target->loggable));
    return false;
  }
  // A line break would let a header value add headers of its own.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      finish(*job, error(HttpErrorKind::Refused, "invalid request header"));
      return false;
    }
  }
  if (hasLineBreak(request.contentType) || (request.bearerToken && hasLineBreak(*request.bearerToken))) {
    finish(*job, error(HttpErrorKind::Refused, "invalid request header"));
    return false;
  }
  return true;
}

bool CurlHttpClient::startHop(Job& job) {
  job.resetAnswer();
  CURL* easy = curl_easy_init();
  if (!easy) {
    finish(job, error(HttpErrorKind::Transport, "curl_easy_init failed"));
    return false;
  }
  job.easy.reset(easy);
  const HttpRequest& request = job.request;
  const char* protocols = request.schemes == Scheme::HttpsOnly ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_URL, job.target.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.connectTimeout.count())));
  if (job.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*job.deadline - Clock::now()).count();
    if (left <= 0) {
      finish(job, error(HttpErrorKind::Timeout, "time-out after redirects"));
      return false;
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlHttpClient::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &job);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpClient::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &job);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job.errorText);
  if (request.destination) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kFileBufferBytes);
  if (options_.extraCaFile) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &options_);
  }

  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : request.headers) add(name + ": " + value);
  if (job.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (!request.contentType.empty()) add("Content-Type: " + request.contentType);
    // No round trip waiting for "100 Continue" before the body.
    add("Expect:");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  job.headerList.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  if (request.bearerToken && job.sendBearer) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, request.bearerToken->c_str());
  }

  if (curl_multi_add_handle(core_->multi, easy) != CURLM_OK) {
    job.easy.reset();
    finish(job, error(HttpErrorKind::Transport, "cannot start the transfer"));
    return false;
  }
  job.lastData = Clock::now();
  ++perHost_[hostKey(job)];
  return true;
}

void CurlHttpClient::detach(Job& job) {
  if (job.easy) {
    curl_multi_remove_handle(core_->multi, job.easy.get());
    job.easy.reset();
    job.headerList.reset();
    if (auto it = perHost_.find(hostKey(job)); it != perHost_.end() && --it->second == 0) perHost_.erase(it);
  }
}

CURLcode CurlHttpClient::onSslContext(CURL*, void* context, void* user) noexcept {
  try {
    const auto* options = static_cast<const Options*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    if (!store || X509_STORE_load_file(store, options->extraCaFile->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

std::size_t CurlHttpClient::onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& job = *static_cast<Job*>(user);
  const std::size_t bytes = size * count;
  try {
    job.lastData = Clock::now();
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      // Each status line (interim answers, proxies) starts a new header block.
      job.headers.clear();
      return bytes;
    }
    if (trim(line).empty()) return headersEnded(job) ? bytes : 0;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    job.headers.emplace_back(toLower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return bytes;
  } catch (...) {
    job.failure = error(HttpErrorKind::Transport, "cannot read the answer's headers");
    return 0;
  }
}

// The end of a header block; false aborts the hop (a redirect to follow, or a
// failure already recorded).
bool CurlHttpClient::headersEnded(Job& job) {
  long status = 0;
  curl_easy_getinfo(job.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer; the real one follows
  job.status = status;
  job.answerStarted = true;
  auto header = [&job](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : job.headers) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  const HttpRequest& request = job.request;
  if (isRedirect(status) && request.followRedirects) {
    if (const auto* location = header("location"); location && !location->empty()) {
      job.redirectTo = *location;
      return false;
    }
  }
  if (const auto* length = header("content-length")) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size()) job.total = value;
  }
  const std::optional<std::uint64_t> cap =
      request.destination ? request.maxFileBytes : std::optional<std::uint64_t>(request.maxBodyBytes);
  if (cap && job.total > *cap) {
    job.failure = error(HttpErrorKind::TooLarge, "the answer is over " + std::to_string(*cap) + " bytes");
    return false;
  }
  if (request.destination) {
    if (status / 100 != 2) {
      job.failure = error(HttpErrorKind::Status, "status " + std::to_string(status), status);
      return false;
    }
    std::string problem;
    job.file = DownloadFile::create(*request.destination, &problem);
    if (!job.file) {
      job.failure = error(HttpErrorKind::File, problem);
      return false;
    }
  }
  return true;
}

std::size_t CurlHttpClient::onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& job = *static_cast<Job*>(user);
  const std::size_t bytes = size * count;
  try {
    job.lastData = Clock::now();
    const HttpRequest& request = job.request;
    const std::uint64_t after = job.received + bytes;
    if (request.destination) {
      if (request.maxFileBytes && after > *request.maxFileBytes) {
        job.failure = error(HttpErrorKind::TooLarge, "the answer is over " + std::to_string(*request.maxFileBytes) + " bytes");
        return 0;
      }
      std::string problem;
      if (!job.file) {
        job.failure = error(HttpErrorKind::File, "no file to write into");
        return 0;
      }
      if (!job.file->write(data, bytes, &problem)) {
        job.failure = error(HttpErrorKind::File, problem);
        return 0;
      }
    } else {
      if (after > request.maxBodyBytes) {
        job.failure = error(HttpErrorKind::TooLarge, "the answer is over " + std::to_string(request.maxBodyBytes) + " bytes");
        return 0;
      }
      job.memory.append(data, bytes);
    }
    job.received = after;
    if (request.progress) {
      try {
        request.progress(job.received, job.total);
      } catch (...) {
        // A failing progress report does not fail the download.
      }
    }
    return bytes;
  } catch (...) {
    job.failure = error(HttpErrorKind::Transport, "cannot store the answer");
    return 0;
  }
}

bool CurlHttpClient::followRedirect(Job& job) {
  const std::string location = *job.redirectTo;
  const long status = job.status;
  if (++job.redirects > job.request.maxRedirects) {
    finish(job, error(HttpErrorKind::Refused, "too many redirects"));
    return false;
  }
  auto next = resolveUrl(job.target.url, location);
  if (!next) {
    finish(job, error(HttpErrorKind::Refused, "redirect to an address that is not allowed"));
    return false;
  }
  if (!schemeAllowed(job.request.schemes, next->scheme)) {
    finish(job, error(HttpErrorKind::Refused, "redirect to a " + next->scheme + " address is not allowed"));
    return false;
  }
  if (next->origin() != job.target.origin()) {
    // Credentials are for the server the caller named, never for the one it
    // sends us on to.
    job.sendBearer = false;
    std::erase_if(job.request.headers, [](const auto& header) {
      const std::string name = toLower(header.first);
      return name == "authorization" || name == "cookie";
    });
  }
  if (job.method == "POST" && (status == 301 || status == 302 || status == 303)) {
    job.method = "GET";
    job.request.method = "GET";
    job.request.body.clear();
    job.request.contentType.clear();
  }
  job.target = *next;
  return true;
}

void CurlHttpClient::hopFinished(const std::shared_ptr<Job>& job, CURLcode code) {
  detach(*job);
  if (job->cancelRequested) return finish(*job, error(HttpErrorKind::Cancelled, "cancelled"));
  if (job->failure) return finish(*job, std::move(*job->failure));
  if (job->redirectTo) {
    if (followRedirect(*job)) waiting_.push_front(job);
    return;
  }
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    if (job->errorText[0] != '\0') message += " (" + std::string(job->errorText) + ")";
    return finish(*job, error(kindOf(code), message));
  }
  HttpResponse response;
  response.status = job->status;
  response.headers = std::move(job->headers);
  response.effectiveUrl = job->target.url;
  response.bytesReceived = job->received;
  if (const auto& destination = job->request.destination) {
    std::string problem;
    // An answer without headers never made the file.
    if (!job->file && !job->answerStarted) {
      return finish(*job, error(HttpErrorKind::Transport, "no answer"));
    }
    if (!job->file || !job->file->commit(&problem)) return finish(*job, error(HttpErrorKind::File, problem));
    response.file = *destination;
  } else {
    response.body = std::move(job->memory);
  }
  finish(*job, std::move(response));
}

void CurlHttpClient::run() {
  while (true) {
    bool stopping = false;
    {
      std::lock_guard lock(core_->mutex);
      stopping = core_->stopping;
      for (auto& job : core_->incoming) waiting_.push_back(std::move(job));
      core_->incoming.clear();
    }
    const auto now = Clock::now();
    if (stopping) {
      for (auto& job : active_) {
        detach(*job);
        finish(*job, error(HttpErrorKind::Cancelled, "the HTTP client is shutting down"));
      }
      for (auto& job : waiting_) finish(*job, error(HttpErrorKind::Cancelled, "the HTTP client is shutting down"));
      active_.clear();
      waiting_.clear();
      return;
    }

    std::erase_if(waiting_, [this](const std::shared_ptr<Job>& job) {
      if (!job->cancelRequested) return false;
      finish(*job, error(HttpErrorKind::Cancelled, "cancelled"));
      return true;
    });
    std::erase_if(active_, [this, now](const std::shared_ptr<Job>& job) {
      const auto idle = job->request.idleTimeout;
      if (job->cancelRequested) {
        detach(*job);
        finish(*job, error(HttpErrorKind::Cancelled, "cancelled"));
        return true;
      }
      if (idle.count() > 0 && now - job->lastData >= idle) {
        detach(*job);
        finish(*job, error(HttpErrorKind::Timeout, "no data for " + std::to_string(idle.count()) + " ms"));
        return true;
      }
      return false;
    });

    // First come, first served within each host; a host at its limit does not
    // hold up the others.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto job = *it;
      if (!job->easy && job->method.empty() && !admit(job)) {
        it = waiting_.erase(it);
        continue;
      }
      if (perHost_[hostKey(*job)] >= options_.perHostLimit) {
        ++it;
        continue;
      }
      it = waiting_.erase(it);
      if (!job->deadline && job->request.totalTimeout.count() > 0) {
        job->deadline = Clock::now() + job->request.totalTimeout;
      }
      if (startHop(*job)) active_.push_back(job);
    }
    std::erase_if(perHost_, [](const auto& entry) { return entry.second == 0; });

    int running = 0;
    curl_multi_perform(core_->multi, &running);
    bool requeued = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(core_->multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Job* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = message->data.result;
      auto it = std::find_if(active_.begin(), active_.end(), [raw](const auto& job) { return job.get() == raw; });
      if (it == active_.end()) continue;
      auto job = *it;
      active_.erase(it);
      const std::size_t before = waiting_.size();
      hopFinished(job, code);
      requeued = requeued || waiting_.size() != before;
    }
    if (requeued) continue;

    auto wait = kMaxPoll;
    const auto after = Clock::now();
    for (const auto& job : active_) {
      if (job->request.idleTimeout.count() <= 0) continue;
      auto due = std::chrono::duration_cast<std::chrono::milliseconds>(job->lastData + job->request.idleTimeout - after);
      wait = std::clamp(due + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
    }
    curl_multi_poll(core_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClient::Options options) {
  initCurlOnce();
  return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace veltrix::net
