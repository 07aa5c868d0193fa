#include "net/curl_http_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/signal_stack.h"
#include "foundation/thread_name.h"
#include "net/curl_transfer.h"
#include "net/proxy_resolver.h"
#include "net/proxy_router.h"
#include "net/proxy_sign_in.h"

namespace veltrix::net {
namespace {

using Clock = CurlTransfer::Clock;

// The longest the worker sleeps without looking at cancellations and idle
// transfers, in case a wakeup is lost.
constexpr std::chrono::milliseconds kMaxPoll{1000};
// With no transfer in flight there is nothing to look at: the worker sleeps
// until a request or the shutdown wakes it (this bound only keeps the wait
// within curl_multi_poll's int).
constexpr std::chrono::milliseconds kIdlePoll{std::chrono::hours(24)};
// Easy handles kept for the next hops while transfers keep coming: a run of
// downloads then makes and frees none of them (nor their receive buffers).
// All go when the client runs out of work.
constexpr std::size_t kSpareHandles = 16;

HttpError cancelled(std::string message) { return HttpError{HttpErrorKind::Cancelled, std::move(message), 0}; }

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient(Options options, std::string library)
      : options_(std::move(options)),
        library_(std::move(library)),
        router_(options_.proxyResolver ? options_.proxyResolver : makeGioProxyResolver()) {
    worker_ = std::thread([this] {
      nameThisThread("http-client");
      ScopedSignalStack signalStack;
      run();
    });
  }

  ~CurlHttpClient() override {
    std::shared_ptr<CurlMulti> multi;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      multi = multi_;
    }
    wake(multi);
    worker_.join();
    // Sign-in answers still to come find the client gone.
    std::lock_guard lock(signIns_->mutex);
    signIns_->multi.reset();
  }

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  void prepare() override {
    {
      std::lock_guard lock(mutex_);
      if (multi_ || stopping_) return;
      prepareRequested_ = true;
    }
    woken_.notify_one();
  }

  std::shared_ptr<HttpTransfer> start(HttpRequest request, std::function<void(HttpResult)> done) override {
    auto transfer = std::make_shared<CurlTransfer>(std::move(request), std::move(done));
    bool stopped = false;
    std::shared_ptr<CurlMulti> multi;
    {
      std::lock_guard lock(mutex_);
      stopped = stopping_;
      if (!stopped) incoming_.push_back(transfer);
      multi = multi_;
    }
    if (stopped) {
      transfer->deliver(cancelled("the HTTP client is shutting down"));
    } else if (std::this_thread::get_id() != worker_.get_id()) {
      wake(multi);
    }
    // Started from one of the client's own callbacks (the next download of
    // a batch, as the last one ends), the worker is awake already: it takes
    // the request before it next sleeps, without a wake-up written to itself.
    return transfer;
  }

 private:
  using TransferPtr = std::shared_ptr<CurlTransfer>;

  // Until the multi handle exists the worker sleeps on woken_; after, in
  // curl_multi_poll(). A request or the shutdown wakes whichever it is.
  void wake(const std::shared_ptr<CurlMulti>& multi) {
    if (multi) {
      multi->wake();
    } else {
      woken_.notify_one();
    }
  }
  // Waits for a request or the shutdown; false for the shutdown.
  bool waitForRequests();
  std::shared_ptr<CurlMulti> openMulti(std::string& problem);
  void refuseAll(const std::string& problem);
  void run();
  void serve();
  // Pulls in the new requests; false when the client is shutting down.
  bool takeIncoming();
  // Requests started since takeIncoming(), by the worker's own callbacks
  // among others.
  bool hasIncoming() {
    std::lock_guard lock(mutex_);
    return !incoming_.empty() || stopping_;
  }
  void shutDown();
  void startWaiting();
  void sweepActive(Clock::time_point now);
  bool collectFinished();
  std::chrono::milliseconds nextWait() const;
  // Whether the transfer's route is known; asks the router when not.
  bool routed(const TransferPtr& transfer);
  CurlTransfer::HopSettings hopSettings(const CurlTransfer& transfer);
  // A hop the proxy refused: asks for credentials (or takes newer ones) and
  // holds the transfer until they come.
  void awaitSignIn(const TransferPtr& transfer);
  // The answers the sign-in port gave since the last turn.
  void takeSignInAnswers();
  // A host that wants a client certificate (or the PIN of the chosen one):
  // asks the prompt once per host at a time and holds the transfer until
  // the user answered. `refused`: the token refused the PIN given.
  void awaitCertificate(const TransferPtr& transfer, bool refused);
  void takeCertificateAnswers(std::vector<std::pair<std::string, bool>> answers);
  // The chosen certificate lacks its PIN and someone can be asked for it.
  bool needsPin(const CurlTransfer& transfer) const;
  // Takes the transfer's hop off the multi handle; `keepHandle`: a hop
  // that libcurl finished leaves its handle, reset, to a later hop.
  void detach(CurlTransfer& transfer, bool keepHandle = false);
  static void finish(CurlTransfer& transfer, HttpResult result);
  static std::pair<std::uint64_t, std::string> slotKey(const CurlTransfer& transfer) {
    return {transfer.request().queue, transfer.host()};
  }

  Options options_;
  const std::string library_;
  std::thread worker_;

  std::mutex mutex_;  // guards incoming_, stopping_, multi_
  std::condition_variable woken_;
  std::deque<TransferPtr> incoming_;
  bool stopping_ = false;
  // prepare() asked for libcurl before any request came.
  bool prepareRequested_ = false;
  // Made by the worker for the first request; written there only.
  std::shared_ptr<CurlMulti> multi_;

  // Worker thread only.
  std::deque<TransferPtr> waiting_;
  std::vector<TransferPtr> active_;
  std::vector<CurlTransfer::CurlPtr> spareHandles_;
  // Running transfers per queue and host.
  std::map<std::pair<std::uint64_t, std::string>, std::size_t> perHost_;

  ProxyRouter router_;

  // Proxy sign-in. Answers arrive on any thread into `SignIns`, which
  // outlives the client for answers that come after it is gone.
  struct SignIns {
    std::mutex mutex;
    std::shared_ptr<CurlMulti> multi;  // wakes the worker; null once the client is gone
    std::vector<std::pair<std::string, std::optional<ProxyCredentials>>> answers;
    // Client certificates, by host: whether the user gave what was asked.
    std::vector<std::pair<std::string, bool>> certificateAnswers;
  };
  std::shared_ptr<SignIns> signIns_ = std::make_shared<SignIns>();
  struct ProxyAccount {
    std::optional<ProxyCredentials> credentials;
    std::uint64_t serial = 0;  // counts the answers; 0 is none yet
    bool asking = false;
    std::vector<TransferPtr> waiting;
  };
  // Worker thread only; by proxy ("http://proxy:3128").
  std::map<std::string, ProxyAccount> proxyAccounts_;
  // Worker thread only; by host: the transfers waiting for the user's choice
  // of a certificate or its PIN.
  std::map<std::string, std::vector<TransferPtr>> certificateWaits_;
};

void CurlHttpClient::finish(CurlTransfer& transfer, HttpResult result) {
  // The lines are made only for a log that keeps them.
  if (Log().level() == LogLevel::verbose) {
    if (auto* failed = std::get_if<HttpError>(&result)) {
      Log().verbose("HTTP " + transfer.describe() + " failed: " + failed->message);
    } else {
      const auto& response = std::get<HttpResponse>(result);
      Log().verbose("HTTP " + transfer.describe() + ": " + std::to_string(response.status) + ", " +
                    std::to_string(response.bytesReceived) + " bytes");
    }
  }
  transfer.deliver(std::move(result));
}

void CurlHttpClient::detach(CurlTransfer& transfer, bool keepHandle) {
  if (!transfer.easy()) return;
  multi_->curl().multiRemoveHandle(multi_->get(), transfer.easy());
  if (keepHandle && spareHandles_.size() < kSpareHandles) {
    if (auto easy = transfer.endHopKeepingHandle()) spareHandles_.push_back(std::move(easy));
  } else {
    transfer.endHop();
  }
  if (auto it = perHost_.find(slotKey(transfer)); it != perHost_.end() && --it->second == 0) perHost_.erase(it);
}

// First come, first served within each queue and host; a host at its limit
// in one queue holds up neither other hosts nor other queues.
void CurlHttpClient::startWaiting() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto transfer = *it;
    if (!transfer->checked()) {
      if (auto refused = transfer->check()) {
        finish(*transfer, std::move(*refused));
        it = waiting_.erase(it);
        continue;
      }
    }
    if (!routed(transfer)) {
      ++it;
      continue;
    }
    if (auto count = perHost_.find(slotKey(*transfer));
        count != perHost_.end() && count->second >= options_.perHostLimit) {
      ++it;
      continue;
    }
    it = waiting_.erase(it);
    if (needsPin(*transfer)) {
      awaitCertificate(transfer, false);
      continue;
    }
    transfer->startClock();
    auto settings = hopSettings(*transfer);
    CurlTransfer::CurlPtr spare;
    // A hop that may offer a client certificate starts from a handle of its
    // own, with no other hop's sessions.
    if (!settings.clientIdentity && !spareHandles_.empty()) {
      spare = std::move(spareHandles_.back());
      spareHandles_.pop_back();
    }
    if (auto failed = transfer->prepareHop(settings, std::move(spare))) {
      transfer->endHop();
      finish(*transfer, std::move(*failed));
      continue;
    }
    if (multi_->curl().multiAddHandle(multi_->get(), transfer->easy()) != CURLM_OK) {
      transfer->endHop();
      finish(*transfer, HttpError{HttpErrorKind::Transport, "cannot start the transfer", 0});
      continue;
    }
    ++perHost_[slotKey(*transfer)];
    active_.push_back(transfer);
  }
}

// Ends the transfers that were cancelled or went quiet for too long.
void CurlHttpClient::sweepActive(Clock::time_point now) {
  auto cancelledNow = [](const TransferPtr& transfer) {
    if (!transfer->cancelRequested()) return false;
    finish(*transfer, cancelled("cancelled"));
    return true;
  };
  std::erase_if(waiting_, cancelledNow);
  for (auto& [key, account] : proxyAccounts_) std::erase_if(account.waiting, cancelledNow);
  for (auto& [host, waiting] : certificateWaits_) std::erase_if(waiting, cancelledNow);
  std::erase_if(active_, [this, now](const TransferPtr& transfer) {
    const auto idle = transfer->request().idleTimeout;
    if (transfer->cancelRequested()) {
      detach(*transfer);
      finish(*transfer, cancelled("cancelled"));
      return true;
    }
    if (idle.count() > 0 && now - transfer->lastData() >= idle) {
      detach(*transfer);
      finish(*transfer, HttpError{HttpErrorKind::Timeout, "no data for " + std::to_string(idle.count()) + " ms", 0});
      return true;
    }
    return false;
  });
}

// Hands on the hops libcurl finished; true when any did.
bool CurlHttpClient::collectFinished() {
  bool any = false;
  int left = 0;
  while (CURLMsg* message = multi_->curl().multiInfoRead(multi_->get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    auto it = std::find_if(active_.begin(), active_.end(),
                           [easy = message->easy_handle](const TransferPtr& t) { return t->easy() == easy; });
    if (it == active_.end()) continue;
    auto transfer = *it;
    active_.erase(it);
    any = true;
    transfer->hopFinished();
    detach(*transfer, /*keepHandle=*/true);
    if (transfer->cancelRequested()) {
      finish(*transfer, cancelled("cancelled"));
    } else if (transfer->proxyRefused() && options_.proxySignIn) {
      awaitSignIn(transfer);
    } else if (options_.clientCertificates.prompt && options_.clientCertificates.choices &&
               (transfer->pinRefused() || transfer->certificateWanted())) {
      if (transfer->pinRefused()) options_.clientCertificates.choices->forgetPin(transfer->host());
      awaitCertificate(transfer, transfer->pinRefused());
    } else if (transfer->tryNextProxy(code)) {
      waiting_.push_front(transfer);
    } else if (transfer->wantsRedirect()) {
      if (auto refused = transfer->followRedirect()) {
        finish(*transfer, std::move(*refused));
      } else {
        // Keeps its place ahead of later requests, but waits for a slot of
        // the host it now goes to.
        waiting_.push_front(transfer);
      }
    } else {
      finish(*transfer, transfer->outcome(code));
    }
  }
  return any;
}

bool CurlHttpClient::routed(const TransferPtr& transfer) {
  if (transfer->takeRoute()) return true;
  if (transfer->routeAsked()) return false;
  transfer->markRouteAsked();
  const std::string& url = transfer->target().url;
  const std::string origin = transfer->target().origin();
  if (auto known = router_.cached(url, origin, transfer->host())) {
    transfer->useRoute(std::move(*known));
    return true;
  }
  std::weak_ptr<CurlTransfer> weak = transfer;
  router_.route(url, origin, transfer->host(), [weak](const ProxyRoute& route) {
    if (auto held = weak.lock()) held->setRoute(route);
  });
  return transfer->takeRoute();
}

CurlTransfer::HopSettings CurlHttpClient::hopSettings(const CurlTransfer& transfer) {
  CurlTransfer::HopSettings settings;
  settings.extraCaFile = &options_.extraCaFile;
  settings.negotiate = !options_.negotiateHosts.empty() && hostMatchesList(transfer.host(), options_.negotiateHosts);
  if (options_.clientCertificates.choices) {
    settings.clientIdentity = options_.clientCertificates.choices->find(transfer.host());
  }
  if (auto proxy = transfer.proxy()) {
    if (auto it = proxyAccounts_.find(proxyKey(*proxy)); it != proxyAccounts_.end() && it->second.credentials) {
      settings.proxyCredentials = it->second.credentials;
      settings.proxyCredentialsSerial = it->second.serial;
    }
  }
  return settings;
}

void CurlHttpClient::awaitSignIn(const TransferPtr& transfer) {
  const std::string key = proxyKey(*transfer->proxy());
  auto& account = proxyAccounts_[key];
  if (account.credentials && account.serial > transfer->proxyCredentialsSerial()) {
    // Someone else's turn already brought newer credentials: try those.
    waiting_.push_front(transfer);
    return;
  }
  account.waiting.push_back(transfer);
  if (account.asking) return;
  account.asking = true;
  const bool refused = transfer->proxyCredentialsSerial() != 0;
  Log().info("HTTP: the proxy " + key + (refused ? " refused the credentials given, asking again" : " asks for a sign-in"));
  std::weak_ptr<SignIns> weak = signIns_;
  auto answer = [weak, key](std::optional<ProxyCredentials> credentials) {
    auto signIns = weak.lock();
    if (!signIns) return;
    std::lock_guard lock(signIns->mutex);
    if (!signIns->multi) return;
    signIns->answers.emplace_back(key, std::move(credentials));
    signIns->multi->wake();
  };
  try {
    options_.proxySignIn->credentialsFor(key, refused, answer);
  } catch (const std::exception& e) {
    Log().error(std::string("HTTP: the proxy sign-in failed: ") + e.what());
    answer(std::nullopt);
  }
}

void CurlHttpClient::takeSignInAnswers() {
  std::vector<std::pair<std::string, std::optional<ProxyCredentials>>> answers;
  std::vector<std::pair<std::string, bool>> certificateAnswers;
  {
    std::lock_guard lock(signIns_->mutex);
    answers.swap(signIns_->answers);
    certificateAnswers.swap(signIns_->certificateAnswers);
  }
  takeCertificateAnswers(std::move(certificateAnswers));
  for (auto& [key, credentials] : answers) {
    auto& account = proxyAccounts_[key];
    account.asking = false;
    auto waiting = std::move(account.waiting);
    account.waiting.clear();
    if (credentials) {
      account.credentials = std::move(credentials);
      ++account.serial;
      for (auto& transfer : waiting) waiting_.push_front(transfer);
    } else {
      for (auto& transfer : waiting) {
        finish(*transfer, HttpError{HttpErrorKind::Transport,
                                    "the proxy " + key + " asks for a sign-in, and none was given", 0});
      }
    }
  }
}

bool CurlHttpClient::needsPin(const CurlTransfer& transfer) const {
  const auto& certificates = options_.clientCertificates;
  if (!certificates.choices || !certificates.prompt || transfer.target().scheme != "https") return false;
  const auto chosen = certificates.choices->find(transfer.host());
  return chosen && !chosen->pin;
}

void CurlHttpClient::awaitCertificate(const TransferPtr& transfer, bool refused) {
  const std::string host = transfer->host();
  auto [wait, first] = certificateWaits_.try_emplace(host);
  wait->second.push_back(transfer);
  if (!first) return;
  std::weak_ptr<SignIns> weak = signIns_;
  auto answer = [weak, host](bool given) {
    auto signIns = weak.lock();
    if (!signIns) return;
    std::lock_guard lock(signIns->mutex);
    if (!signIns->multi) return;
    signIns->certificateAnswers.emplace_back(host, given);
    signIns->multi->wake();
  };
  auto choices = options_.clientCertificates.choices;
  auto prompt = options_.clientCertificates.prompt;
  // The PIN of the chosen certificate's token; asked for unless given.
  auto askPin = [choices, prompt, host, refused, answer](const TokenCertificate& certificate) {
    prompt->askPin(host, certificate, refused, [choices, host, answer](std::optional<std::string> pin) {
      if (pin) choices->setPin(host, *pin);
      answer(pin.has_value());
    });
  };
  try {
    if (auto chosen = choices->find(host)) {
      Log().info("HTTP: " + host + ": asking for the PIN of the client certificate's token" +
                 (refused ? " again" : ""));
      askPin(chosen->certificate);
      return;
    }
    Log().info("HTTP: " + host + " asks for a client certificate");
    prompt->chooseCertificate(host, [choices, host, askPin, answer](std::optional<TokenCertificate> certificate) {
      if (!certificate) {
        answer(false);
        return;
      }
      choices->choose(host, *certificate);
      if (auto chosen = choices->find(host); chosen && chosen->pin) {
        answer(true);
      } else {
        askPin(*certificate);
      }
    });
  } catch (const std::exception& e) {
    Log().error(std::string("HTTP: the client certificate prompt failed: ") + e.what());
    answer(false);
  }
}

void CurlHttpClient::takeCertificateAnswers(std::vector<std::pair<std::string, bool>> answers) {
  for (auto& [host, given] : answers) {
    auto waiting = std::move(certificateWaits_[host]);
    certificateWaits_.erase(host);
    for (auto& transfer : waiting) {
      if (given) {
        waiting_.push_front(transfer);
      } else {
        finish(*transfer, cancelled(host + ": the client certificate was canceled"));
      }
    }
  }
}

std::chrono::milliseconds CurlHttpClient::nextWait() const {
  if (active_.empty() && waiting_.empty()) return kIdlePoll;
  auto wait = kMaxPoll;
  const auto now = Clock::now();
  for (const auto& transfer : active_) {
    const auto idle = transfer->request().idleTimeout;
    if (idle.count() <= 0) continue;
    auto due = std::chrono::duration_cast<std::chrono::milliseconds>(transfer->lastData() + idle - now);
    wait = std::clamp(due + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
  }
  return wait;
}

bool CurlHttpClient::waitForRequests() {
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [this] { return stopping_ || !incoming_.empty() || prepareRequested_; });
  prepareRequested_ = false;
  return !stopping_;
}

std::shared_ptr<CurlMulti> CurlHttpClient::openMulti(std::string& problem) {
  try {
    auto library = std::make_shared<const CurlLibrary>(library_);
    if (!library->loaded()) {
      problem = "libcurl cannot be loaded: " + library->problem();
      return nullptr;
    }
    return std::make_shared<CurlMulti>(std::move(library));
  } catch (const std::exception& e) {
    problem = e.what();
    return nullptr;
  }
}

// Without libcurl every request fails at once, until the shutdown.
void CurlHttpClient::refuseAll(const std::string& problem) {
  Log().error("HTTP: " + problem);
  do {
    std::deque<TransferPtr> refused;
    {
      std::lock_guard lock(mutex_);
      refused.swap(incoming_);
    }
    for (auto& transfer : refused) transfer->deliver(HttpError{HttpErrorKind::Transport, problem, 0});
  } while (waitForRequests());
}

// Nothing of libcurl is loaded before the first request (or prepare()): a
// client made at start-up costs the start-up nothing but its thread.
void CurlHttpClient::run() {
  if (waitForRequests()) {
    std::string problem;
    auto multi = openMulti(problem);
    if (!multi) {
      refuseAll(problem);
    } else {
      {
        std::lock_guard lock(signIns_->mutex);
        signIns_->multi = multi;
      }
      {
        std::lock_guard lock(mutex_);
        multi_ = std::move(multi);
      }
      serve();
    }
  }
  shutDown();
}

bool CurlHttpClient::takeIncoming() {
  takeSignInAnswers();
  std::lock_guard lock(mutex_);
  for (auto& transfer : incoming_) {
    transfer->attach(multi_);
    waiting_.push_back(std::move(transfer));
  }
  incoming_.clear();
  return !stopping_;
}

void CurlHttpClient::shutDown() {
  {
    std::lock_guard lock(mutex_);
    for (auto& transfer : incoming_) waiting_.push_back(std::move(transfer));
    incoming_.clear();
  }
  for (auto& transfer : active_) {
    detach(*transfer);
    finish(*transfer, cancelled("the HTTP client is shutting down"));
  }
  for (auto& transfer : waiting_) finish(*transfer, cancelled("the HTTP client is shutting down"));
  for (auto& [key, account] : proxyAccounts_) {
    for (auto& transfer : account.waiting) finish(*transfer, cancelled("the HTTP client is shutting down"));
    account.waiting.clear();
  }
  for (auto& [host, waiting] : certificateWaits_) {
    for (auto& transfer : waiting) finish(*transfer, cancelled("the HTTP client is shutting down"));
  }
  certificateWaits_.clear();
  active_.clear();
  waiting_.clear();
  spareHandles_.clear();
}

void CurlHttpClient::serve() {
  const CurlLibrary& curl = multi_->curl();
  while (takeIncoming()) {
    sweepActive(Clock::now());
    startWaiting();
    int running = 0;
    curl.multiPerform(multi_->get(), &running);
    // A finished hop frees a slot that a waiting transfer may take at once.
    if (collectFinished() && !waiting_.empty()) continue;
    if (hasIncoming()) continue;
    if (active_.empty() && waiting_.empty()) spareHandles_.clear();
    curl.multiPoll(multi_->get(), nullptr, 0, static_cast<int>(nextWait().count()), nullptr);
  }
}

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClient::Options options, std::string library) {
  // libcurl's TLS is OpenSSL: initialised here, when the client is made, as
  // when libcurl was linked and initialised then, not later on the worker.
  OPENSSL_init_ssl(0, nullptr);
  return std::make_unique<CurlHttpClient>(std::move(options), std::move(library));
}

std::unique_ptr<HttpClient> HttpClient::create(Options options) { return makeCurlHttpClient(std::move(options)); }

}  // namespace veltrix::net
