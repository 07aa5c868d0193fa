#include "net/curl_http_client.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/log.h"
#include "foundation/signal_stack.h"
#include "foundation/thread_name.h"
#include "net/curl_transfer.h"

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

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError cancelled(std::string message) { return HttpError{HttpErrorKind::Cancelled, std::move(message), 0}; }

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(Options options) : options_(std::move(options)), multi_(std::make_shared<CurlMulti>()) {
    worker_ = std::thread([this] {
      nameThisThread("http-client");
      ScopedSignalStack signalStack;
      run();
    });
  }

  ~CurlHttpClient() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    multi_->wake();
    worker_.join();
  }

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  std::shared_ptr<HttpTransfer> start(HttpRequest request, std::function<void(HttpResult)> done) override {
    auto transfer = std::make_shared<CurlTransfer>(std::move(request), std::move(done), multi_);
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      stopped = stopping_;
      if (!stopped) incoming_.push_back(transfer);
    }
    if (stopped) {
      transfer->deliver(cancelled("the HTTP client is shutting down"));
    } else {
      multi_->wake();
    }
    return transfer;
  }

 private:
  using TransferPtr = std::shared_ptr<CurlTransfer>;

  void run();
  void startWaiting();
  void sweepActive(Clock::time_point now);
  bool collectFinished();
  std::chrono::milliseconds nextWait() const;
  void detach(CurlTransfer& transfer);
  static void finish(CurlTransfer& transfer, HttpResult result);
  static std::pair<std::uint64_t, std::string> slotKey(const CurlTransfer& transfer) {
    return {transfer.request().queue, transfer.host()};
  }

  Options options_;
  std::shared_ptr<CurlMulti> multi_;
  std::thread worker_;

  std::mutex mutex_;  // guards incoming_, stopping_
  std::deque<TransferPtr> incoming_;
  bool stopping_ = false;

  // Worker thread only.
  std::deque<TransferPtr> waiting_;
  std::vector<TransferPtr> active_;
  // Running transfers per queue and host.
  std::map<std::pair<std::uint64_t, std::string>, std::size_t> perHost_;
};

void CurlHttpClient::finish(CurlTransfer& transfer, HttpResult result) {
  if (auto* failed = std::get_if<HttpError>(&result)) {
    Log().verbose("HTTP " + transfer.describe() + " failed: " + failed->message);
  } else {
    const auto& response = std::get<HttpResponse>(result);
    Log().verbose("HTTP " + transfer.describe() + ": " + std::to_string(response.status) + ", " +
                  std::to_string(response.bytesReceived) + " bytes");
  }
  transfer.deliver(std::move(result));
}

void CurlHttpClient::detach(CurlTransfer& transfer) {
  if (!transfer.easy()) return;
  curl_multi_remove_handle(multi_->get(), transfer.easy());
  transfer.endHop();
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
    if (auto count = perHost_.find(slotKey(*transfer));
        count != perHost_.end() && count->second >= options_.perHostLimit) {
      ++it;
      continue;
    }
    it = waiting_.erase(it);
    transfer->startClock();
    if (auto failed = transfer->prepareHop(options_.extraCaFile)) {
      transfer->endHop();
      finish(*transfer, std::move(*failed));
      continue;
    }
    if (curl_multi_add_handle(multi_->get(), transfer->easy()) != CURLM_OK) {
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
  std::erase_if(waiting_, [](const TransferPtr& transfer) {
    if (!transfer->cancelRequested()) return false;
    finish(*transfer, cancelled("cancelled"));
    return true;
  });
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
  while (CURLMsg* message = curl_multi_info_read(multi_->get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    auto it = std::find_if(active_.begin(), active_.end(),
                           [easy = message->easy_handle](const TransferPtr& t) { return t->easy() == easy; });
    if (it == active_.end()) continue;
    auto transfer = *it;
    active_.erase(it);
    any = true;
    detach(*transfer);
    if (transfer->cancelRequested()) {
      finish(*transfer, cancelled("cancelled"));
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

void CurlHttpClient::run() {
  while (true) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      for (auto& transfer : incoming_) waiting_.push_back(std::move(transfer));
      incoming_.clear();
    }
    if (stopping) {
      for (auto& transfer : active_) {
        detach(*transfer);
        finish(*transfer, cancelled("the HTTP client is shutting down"));
      }
      for (auto& transfer : waiting_) finish(*transfer, cancelled("the HTTP client is shutting down"));
      active_.clear();
      waiting_.clear();
      return;
    }
    sweepActive(Clock::now());
    startWaiting();
    int running = 0;
    curl_multi_perform(multi_->get(), &running);
    // A finished hop frees a slot that a waiting transfer may take at once.
    if (collectFinished() && !waiting_.empty()) continue;
    curl_multi_poll(multi_->get(), nullptr, 0, static_cast<int>(nextWait().count()), nullptr);
  }
}

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClient::Options options) {
  initCurlOnce();
  return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace veltrix::net
