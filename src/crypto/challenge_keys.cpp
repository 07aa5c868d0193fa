#include "crypto/challenge_keys.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "foundation/fair_queue.h"
#include "foundation/log.h"
#include "http/completion_awaitable.h"

namespace veltrix {

struct ChallengeKeys::Stock : std::enable_shared_from_this<Stock> {
  using Answer = std::function<void(Outcome)>;

  using Ticket = FairQueue<Answer>::Ticket;

  explicit Stock(const Options& options)
      : waiting({.perGroup = options.maxWaitingPerGroup, .groups = options.maxGroups, .total = options.maxWaiting},
                kSharedGroup, {""}) {}

  std::size_t size = 0;
  std::size_t maxGenerations = 1;
  std::function<CryptoKeyPair()> generate;
  boost::asio::any_io_executor onDemand;

  mutable std::mutex mutex;  // guards the fields below; never held while answering or generating
  std::deque<CryptoKeyPair> ready;
  FairQueue<Answer> waiting;
  std::size_t generating = 0;  // on-demand generation loops running
  bool stockNext = false;      // whether the stock has the next turn
  bool refilling = false;
  std::atomic<bool> stopping{false};

  std::optional<CryptoKeyPair> take() {
    std::lock_guard lock(mutex);
    if (ready.empty()) return std::nullopt;
    CryptoKeyPair pair = std::move(ready.front());
    ready.pop_front();
    return pair;
  }

  // A pair from the stock for a caller of `group`: none while callers of
  // the group it would wait in wait (they go first) or when the stock is
  // empty.
  std::optional<CryptoKeyPair> takeFor(const std::string& group) {
    std::lock_guard lock(mutex);
    return takeLocked(group);
  }

  std::optional<CryptoKeyPair> takeLocked(const std::string& group) {
    if (ready.empty() || waiting.waits(waiting.place(group))) return std::nullopt;
    CryptoKeyPair pair = std::move(ready.front());
    ready.pop_front();
    return pair;
  }

  // Answers `answer` at once from the stock, or queues it in its group's
  // turn and makes sure pairs are being made for it, or answers busy. A
  // queued caller leaves its turn when `gone` fires.
  void wait(const std::string& group, Answer answer, const std::shared_ptr<CancelSignal>& gone) {
    std::optional<CryptoKeyPair> pair;
    std::optional<Ticket> ticket;
    bool startGeneration = false;
    {
      std::lock_guard lock(mutex);
      pair = takeLocked(group);
      if (!pair && !stopping) ticket = waiting.push(group, std::move(answer));
      if (ticket && generating < maxGenerations && generating < waiting.size()) {
        ++generating;
        startGeneration = true;
      }
    }
    if (startGeneration) boost::asio::post(onDemand, [self = shared_from_this()] { self->generateOnDemand(); });
    if (!ticket) {
      answer(Outcome{std::move(pair), {}});
      return;
    }
    // At once when it has fired already. After its turn the hook finds
    // nothing to do.
    if (gone) gone->connect([weak = weak_from_this(), ticket = *ticket] {
      if (auto self = weak.lock()) self->leave(ticket);
    });
  }

  // A caller that went leaves its turn; loops making pairs stop when fewer
  // callers wait than they are.
  void leave(Ticket ticket) {
    std::optional<Answer> answer;
    {
      std::lock_guard lock(mutex);
      answer = waiting.remove(ticket);
    }
    if (answer) (*answer)(Outcome{.gone = true});
  }

  // Gives a made pair to a waiting caller or to the stock. A caller of a
  // group that has had nothing since it began waiting goes first: it is one
  // the stock would have served at once had it held a pair. After that,
  // while the stock is not full, it takes every other pair, so that a flood,
  // which keeps callers waiting all the time, cannot keep the stock empty
  // for callers that come later. Newcomers are few at any time (the groups
  // are bounded, and new names beyond them wait as one group that is served
  // like any other), so they pause the refill only for their first turns.
  // Answers whether the stock is now full.
  bool deliver(CryptoKeyPair pair) {
    std::optional<Answer> next;
    bool full = false;
    {
      std::lock_guard lock(mutex);
      const bool stockTurn = !waiting.newcomerWaits() && ready.size() < size && (waiting.empty() || stockNext);
      if (!stockTurn) next = waiting.pop();
      // A pair made on demand for callers that another pair has served
      // since is kept only when the stock has room.
      if (!next && ready.size() < size) ready.push_back(std::move(pair));
      full = ready.size() >= size;
      if (!waiting.empty() || next) stockNext = !stockTurn;
    }
    if (next) (*next)(Outcome{std::move(pair), {}});
    return full;
  }

  // Makes pairs while at least as many callers wait as such loops run.
  // Runs on an on-demand thread.
  void generateOnDemand() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping || waiting.size() < generating) {
          --generating;
          return;
        }
      }
      Outcome made;
      try {
        made.pair = generate();
      } catch (const std::exception& error) {
        made.failure = error.what();
        if (made.failure.empty()) made.failure = "unknown error";
      }
      if (made.pair) {
        deliver(std::move(*made.pair));
        continue;
      }
      // The caller whose turn it is hears of the failure; the next one gets
      // another try.
      std::optional<Answer> next;
      {
        std::lock_guard lock(mutex);
        next = waiting.pop();
      }
      if (next) (*next)(std::move(made));
    }
  }

  // Makes pairs until the stock is full, each given as deliver() says (to
  // waiting callers first). Runs on the refill thread.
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
      if (deliver(std::move(pair))) {
        std::lock_guard lock(mutex);
        if (ready.size() >= size) {
          refilling = false;
          return;
        }
      }
    }
    std::lock_guard lock(mutex);
    refilling = false;
  }
};

ChallengeKeys::ChallengeKeys(Options options)
    : stock_(std::make_shared<Stock>(options)),
      refill_("Challenge keys", 1, WorkerThreads::Priority::background, "keys"),
      onDemand_("Challenge keys", static_cast<unsigned>(std::max<std::size_t>(options.maxGenerations, 1)),
                WorkerThreads::Priority::normal, "keys-now") {
  stock_->size = options.stockSize;
  stock_->maxGenerations = std::max<std::size_t>(options.maxGenerations, 1);
  stock_->generate = options.generate ? std::move(options.generate) : [] { return CryptoHelper::generateKeyPair(); };
  stock_->onDemand = onDemand_.executor();
  if (options.fillWhenMade) topUp();
}

ChallengeKeys::~ChallengeKeys() {
  std::vector<Stock::Answer> left;
  {
    std::lock_guard lock(stock_->mutex);
    stock_->stopping = true;
    left = stock_->waiting.drain();
  }
  for (auto& answer : left) answer(Outcome{});
}

std::optional<CryptoKeyPair> ChallengeKeys::takeReady() {
  auto pair = stock_->take();
  topUp();
  return pair;
}

void ChallengeKeys::topUp() {
  bool start = false;
  {
    std::lock_guard lock(stock_->mutex);
    if (!stock_->stopping && !stock_->refilling && stock_->ready.size() < stock_->size) {
      start = stock_->refilling = true;
    }
  }
  if (start) boost::asio::post(refill_.executor(), [stock = stock_] { stock->refill(); });
}

std::size_t ChallengeKeys::readyCount() const {
  std::lock_guard lock(stock_->mutex);
  return stock_->ready.size();
}

std::size_t ChallengeKeys::waitingCount() const {
  std::lock_guard lock(stock_->mutex);
  return stock_->waiting.size();
}

std::size_t ChallengeKeys::waitingGroupCount() const {
  std::lock_guard lock(stock_->mutex);
  return stock_->waiting.groupCount();
}

std::size_t ChallengeKeys::generatorCount() const {
  std::lock_guard lock(stock_->mutex);
  return stock_->generating;
}

bool ChallengeKeys::refilling() const {
  std::lock_guard lock(stock_->mutex);
  return stock_->refilling;
}

boost::asio::awaitable<ChallengeKeys::Outcome> ChallengeKeys::acquire(std::string group,
                                                                      std::shared_ptr<CancelSignal> gone) {
  if (gone && gone->fired()) co_return Outcome{.gone = true};
  if (auto pair = stock_->takeFor(group)) {
    topUp();
    co_return Outcome{std::move(pair), {}};
  }
  // Named, not a temporary of the co_await expression: GCC 12 destroys a
  // capturing lambda temporary there twice.
  auto wait = [stock = stock_, group = std::move(group), gone](std::function<void(Outcome)> answer) {
    stock->wait(group, std::move(answer), gone);
  };
  Outcome outcome = co_await awaitCompletion<Outcome>(std::move(wait));
  if (outcome.pair && gone && gone->fired()) {
    // It went while its pair was on the way: the pair serves someone else.
    stock_->deliver(std::move(*outcome.pair));
    outcome = Outcome{.gone = true};
  }
  topUp();
  co_return outcome;
}

}  // namespace veltrix
