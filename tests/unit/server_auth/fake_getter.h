#pragma once

#include <map>
#include <mutex>
#include <string>

#include "server/http_getter.h"

namespace veltrix::test {

// Answers GETs from a table of addresses; an address missing from the table
// fails like an unreachable host. Counts every request.
class FakeGetter : public HttpGetter {
 public:
  std::string get(const std::string& url) override {
    std::lock_guard lock(mutex_);
    ++requests_;
    auto it = bodies_.find(url);
    if (it == bodies_.end()) throw HttpGetError("Couldn't connect to server");
    return it->second;
  }
  void set(const std::string& url, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[url] = std::move(body);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    bodies_.clear();
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  int requests_ = 0;
};

}  // namespace veltrix::test
