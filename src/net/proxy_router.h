#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/proxy_resolver.h"
#include "net/proxy_route.h"

namespace veltrix::net {

// The HTTP client's routes: asks the resolver on a thread of its own (a PAC
// script may take its time; the transfers of other hosts go on meanwhile),
// keeps each origin's answer for `keepFor` so that a burst of requests to
// one host asks once, and logs one line whenever a host's route changes,
// naming the proxies without user information. Loopback hosts go direct and
// are never asked about.
//
// Threads: route() and cached() from any thread; answers are called on the
// router's thread (or, for a cached or loopback route, at once on the
// caller's).
class ProxyRouter {
 public:
  using Clock = std::chrono::steady_clock;
  ProxyRouter(std::shared_ptr<ProxyResolver> resolver, std::chrono::milliseconds keepFor = std::chrono::seconds(30));
  ~ProxyRouter();
  ProxyRouter(const ProxyRouter&) = delete;
  ProxyRouter& operator=(const ProxyRouter&) = delete;

  // The route of `url` (scheme://host:port is the cache's key) if it is
  // known now; loopback hosts always are.
  std::optional<ProxyRoute> cached(const std::string& url, const std::string& origin, const std::string& host);
  // Calls `answer` with the route, once: at once when known, else after the
  // resolver was asked (requests for the same origin share one question).
  void route(const std::string& url, const std::string& origin, const std::string& host,
             std::function<void(const ProxyRoute&)> answer);

 private:
  struct Entry {
    ProxyRoute route;
    Clock::time_point until;
  };
  struct Question {
    std::string url;
    std::string host;
    std::vector<std::function<void(const ProxyRoute&)>> answers;
  };
  void run();
  void remember(const std::string& origin, const std::string& host, const ProxyRoute& route);

  std::shared_ptr<ProxyResolver> resolver_;
  const std::chrono::milliseconds keepFor_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Entry> cache_;          // by origin
  std::map<std::string, ProxyRoute> lastLogged_;  // by host
  std::map<std::string, Question> pending_;       // by origin
  std::deque<std::string> order_;                 // origins to ask, first come first asked
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrix::net
