#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/crypto_helper.h"
#include "http/cancel_signal.h"
#include "http/worker_threads.h"

namespace veltrix {

// The one-time RSA key pairs that challenges hand out, made ahead so that a
// challenge answers at once and a burst of challenges (any web page can send
// them without a pre-flight) cannot hold up other clients.
//
// A small stock of fresh pairs is kept in memory and refilled by one thread
// at the lowest priority. Each pair leaves the stock exactly once. Callers
// are grouped (the handshake groups them by the site of the page that asks).
// A caller whose group has no one waiting takes a pair from the stock;
// otherwise, or when the stock is empty, it waits for a pair made on demand,
// on at most `maxGenerations` threads of their own, and only while someone
// waits: a caller that goes (its CancelSignal fires) leaves its turn at once,
// and no pair is begun for it.
//
// Bounds on who waits: a group has at most `maxWaitingPerGroup` callers
// waiting; at most `maxGroups` groups wait with turns of their own, and
// callers of further groups wait together in one shared group; at most
// `maxWaiting` callers wait, all groups together. The callers without a
// group ("") always have turns of their own and are not counted toward the
// last two. A caller beyond a bound is told "busy" at once.
//
// Each pair made goes first to a group that has had nothing since it began
// waiting (a newcomer; there are few at any time, as the groups are
// bounded), the callers without a group before the others: they are no web
// page, which any site can make send challenges. Then the groups already
// served take turns, and while the stock is not full it takes every other
// pair. So a flood, which always has callers waiting, gets its own pairs and
// its own "busy" answers, while a caller of another group finds a pair in
// the stock or gets one of the next pairs made.
//
// Every method may be called from any thread. The destructor answers callers
// still waiting "busy" and waits for a generation in progress; it must not
// run on one of this object's threads (nothing posted there keeps the object
// alive).
class ChallengeKeys {
 public:
  struct Options {
    std::size_t stockSize = 8;
    std::size_t maxGenerations = 2;
    std::size_t maxWaitingPerGroup = 6;
    std::size_t maxGroups = 4;
    std::size_t maxWaiting = 32;
    // Makes one pair; CryptoHelper::generateKeyPair when empty.
    std::function<CryptoKeyPair()> generate;
    // Whether the first fill starts when the object is made; else it starts
    // with topUp() or the first take.
    bool fillWhenMade = true;
  };

  struct Outcome {
    std::optional<CryptoKeyPair> pair;
    // Set when no pair could be had: the generation's error text, or empty
    // when the caller was over a bound on waiting (busy) or went (gone).
    std::string failure;
    bool gone = false;
    bool busy() const { return !pair && failure.empty() && !gone; }
  };

  // The group of the callers beyond `maxGroups`.
  static constexpr const char* kSharedGroup = "(shared)";

  explicit ChallengeKeys(Options options);
  ~ChallengeKeys();
  ChallengeKeys(const ChallengeKeys&) = delete;
  ChallengeKeys& operator=(const ChallengeKeys&) = delete;

  // A pair from the stock, else the caller waits its group's turn for one
  // made on demand (the awaiting coroutine is suspended, no thread of its
  // executor is held), else busy. `group` names who asks; "" is a group too.
  // When `gone` fires, the caller leaves its turn and is answered gone; a
  // pair that reached it meanwhile goes back to whoever waits or the stock.
  boost::asio::awaitable<Outcome> acquire(std::string group = {}, std::shared_ptr<CancelSignal> gone = {});

  // A pair from the stock, or none; never waits.
  std::optional<CryptoKeyPair> takeReady();

  std::size_t readyCount() const;
  // Callers waiting for a pair, all groups together.
  std::size_t waitingCount() const;
  // Groups waiting, the shared one and that of callers without a group
  // included.
  std::size_t waitingGroupCount() const;
  // Threads making pairs for waiting callers now or about to; the refill
  // not counted.
  std::size_t generatorCount() const;
  // Whether the stock is being refilled (at the lowest priority, until it is
  // full).
  bool refilling() const;

  // Starts filling the stock when it is not full; never waits.
  void topUp();

 private:
  struct Stock;

  std::shared_ptr<Stock> stock_;
  WorkerThreads refill_;
  WorkerThreads onDemand_;
};

}  // namespace veltrix
