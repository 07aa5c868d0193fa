/*
 * Serves routes from a per-origin cache and leaves the misses to one worker thread. route() tries
 * cached(), then files the callback in pending_ and queues a new origin in order_; run() looks
 * origins up one by one, stores each result through remember() and then calls the waiting
 * callbacks. mutex_ guards this shared state but is released during lookups and callbacks, so a
 * callback may call route() again.
 */
#include "net/proxy_router.h"

#include "foundation/log.h"
#include "foundation/thread_name.h"

namespace veltrix::net {

ProxyRouter::ProxyRouter(std::shared_ptr<ProxyResolver> resolver, std::chrono::milliseconds keepFor)
    : resolver_(std::move(resolver)), keepFor_(keepFor) {}

ProxyRouter::~ProxyRouter() {
  {
    // Set under the mutex so that the worker cannot miss the wake-up between testing its condition
    // and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<ProxyRoute> ProxyRouter::cached(const std::string&, const std::string& origin, const std::string& host) {
  if (isLoopbackHost(host)) return ProxyRoute::direct();
  if (!resolver_) return ProxyRoute{};
  std::lock_guard lock(mutex_);
  // An expired entry stays in the map until remember() overwrites it. With the default 30 s, a
  // route stored at second 100 serves until just before second 130.
  if (auto it = cache_.find(origin); it != cache_.end() && Clock::now() < it->second.until) return it->second.route;
  return std::nullopt;
}

void ProxyRouter::route(const std::string& url, const std::string& origin, const std::string& host,
                        std::function<void(const ProxyRoute&)> answer) {
  if (auto known = cached(url, origin, host)) {
    answer(*known);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The entry stays in pending_ while its lookup runs, so later callers join it and the origin
    // is queued only once.
    auto [it, added] = pending_.try_emplace(origin);
    it->second.answers.push_back(std::move(answer));
    if (added) {
      it->second.url = url;
      it->second.host = host;
      order_.push_back(origin);
    }
    // The thread starts with the first question: a client that only ever
    // talks to loopback never has it.
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        nameThisThread("http-proxies");
        run();
      });
    }
  }
  wake_.notify_one();
}

void ProxyRouter::remember(const std::string& origin, const std::string& host, const ProxyRoute& route) {
  std::lock_guard lock(mutex_);
  cache_[origin] = Entry{route, Clock::now() + keepFor_};
  auto [it, added] = lastLogged_.try_emplace(host, route);
  if (added || it->second != route) {
    it->second = route;
    Log().info("HTTP: requests to " + host + " go " + route.describe());
  }
}

void ProxyRouter::run() {
  for (;;) {
    std::string origin;
    std::string url;
    std::string host;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !order_.empty(); });
      // Tested before the queue is read, so stopping skips the lookups still queued.
      if (stopping_) break;
      origin = order_.front();
      order_.pop_front();
      url = pending_[origin].url;
      host = pending_[origin].host;
    }
    ProxyRoute route;
    try {
      auto answer = resolver_->lookup(url);
      route = answer ? routeFromGio(*answer) : ProxyRoute{};
    } catch (const std::exception& e) {
      Log().warning(std::string("HTTP: the proxy lookup failed, going direct: ") + e.what());
      route = ProxyRoute::direct();
    }
    // Cached before the question is erased, so a caller arriving in between finds the route.
    remember(origin, host, route);
    std::vector<std::function<void(const ProxyRoute&)>> answers;
    {
      std::lock_guard lock(mutex_);
      if (auto it = pending_.find(origin); it != pending_.end()) {
        answers = std::move(it->second.answers);
        pending_.erase(it);
      }
    }
    for (auto& answer : answers) answer(route);
  }
  // What was still asked gets the environment's route: the client is going
  // away and reports its transfers cancelled anyway.
  std::map<std::string, Question> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(pending_);
  }
  for (auto& [origin, question] : left) {
    for (auto& answer : question.answers) answer(ProxyRoute{});
  }
}

}  // namespace veltrix::net
