#include "crypto/challenge_keys.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

#include "foundation/log.h"
#include "http/blocking_work.h"

namespace veltrix {

struct ChallengeKeys::Stock {
  std::size_t size = 0;
  std::size_t maxInFlight = 0;
  std::function<CryptoKeyPair()> generate;

  mutable std::mutex mutex;  // guards ready and refilling
  std::deque<CryptoKeyPair> ready;
  bool refilling = false;

  std::atomic<std::size_t> inFlight{0};  // on-demand generations running or queued
  std::atomic<bool> stopping{false};

  std::optional<CryptoKeyPair> take() {
    std::lock_guard lock(mutex);
    if (ready.empty()) return std::nullopt;
    CryptoKeyPair pair = std::move(ready.front());
    ready.pop_front();
    return pair;
  }

  // Makes pairs until the stock is full. Runs on the refill thread; holds
  // the stock's lock only around the deque.
  void refill() {
    while (!stopping) {
      CryptoKeyPair pair;
      try {
        pair = generate();
      } catch (const std::exception& error) {
        Log().warning(std::string("Challenge keys: making a key pair ahead failed: ") + error.what());
        std::lock_guard lock(mutex);
        refilling = false;  // the next take tries again
        return;
      }
      std::lock_guard lock(mutex);
      ready.push_back(std::move(pair));
      if (ready.size() >= size) {
        refilling = false;
        return;
      }
    }
  }
};

ChallengeKeys::ChallengeKeys(Options options)
    : stock_(std::make_shared<Stock>()),
      refill_("Challenge keys", 1, WorkerThreads::Priority::background, "keys"),
      onDemand_("Challenge keys", static_cast<unsigned>(std::max<std::size_t>(options.maxGenerations, 1)),
                WorkerThreads::Priority::normal, "keys-now") {
  stock_->size = options.stockSize;
  stock_->maxInFlight = std::max<std::size_t>(options.maxGenerations, 1) + options.maxWaiting;
  stock_->generate = options.generate ? std::move(options.generate) : [] { return CryptoHelper::generateKeyPair(); };
  if (options.fillWhenMade) topUp();
}

ChallengeKeys::~ChallengeKeys() { stock_->stopping = true; }

std::optional<CryptoKeyPair> ChallengeKeys::takeReady() {
  auto pair = stock_->take();
  topUp();
  return pair;
}

void ChallengeKeys::topUp() {
  bool start = false;
  {
    std::lock_guard lock(stock_->mutex);
    if (!stock_->refilling && stock_->ready.size() < stock_->size) start = stock_->refilling = true;
  }
  if (start) boost::asio::post(refill_.executor(), [stock = stock_] { stock->refill(); });
}

std::size_t ChallengeKeys::readyCount() const {
  std::lock_guard lock(stock_->mutex);
  return stock_->ready.size();
}

boost::asio::awaitable<ChallengeKeys::Outcome> ChallengeKeys::acquire() {
  if (auto pair = takeReady()) co_return Outcome{std::move(pair), {}};

  if (stock_->inFlight.fetch_add(1) >= stock_->maxInFlight) {
    stock_->inFlight.fetch_sub(1);
    co_return Outcome{};
  }
  // Named, not a temporary of the co_await expression: GCC 12 destroys a
  // capturing lambda temporary there twice.
  auto job = [stock = stock_]() -> Outcome {
    struct Release {
      Stock& stock;
      ~Release() { stock.inFlight.fetch_sub(1); }
    } release{*stock};
    try {
      return Outcome{stock->generate(), {}};
    } catch (const std::exception& error) {
      std::string text = error.what();
      return Outcome{std::nullopt, text.empty() ? "unknown error" : text};
    }
  };
  Outcome outcome = co_await runBlockingOn(onDemand_.executor(), std::move(job));
  co_return outcome;
}

}  // namespace veltrix
