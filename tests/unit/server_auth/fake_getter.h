#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "http/worker_threads.h"
#include "session/http_getter.h"

namespace veltrix::test {

// Answers GETs from a table of addresses; an address missing from the table
// fails like an unreachable host. Counts every request. Asynchronous GETs are
// answered on a thread of the fake's own; while held, they wait until
// release().
class FakeGetter : public HttpGetter {
 public:
  void getAsync(const std::string& url, std::function<void(HttpGetOutcome)> done) override {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        ++requests_;
        waiting_.emplace_back(url, std::move(done));
        return;
      }
    }
    boost::asio::post(answering_.executor(), [this, url, done = std::move(done)] {
      HttpGetOutcome outcome;
      try {
        outcome.body = get(url);
      } catch (const std::exception& error) {
        outcome.error = error.what();
      }
      done(std::move(outcome));
    });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Answers the GETs that wait, and those after them at once.
  void release() {
    std::vector<std::pair<std::string, std::function<void(HttpGetOutcome)>>> waiting;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      waiting.swap(waiting_);
    }
    for (auto& [url, done] : waiting) {
      HttpGetOutcome outcome;
      {
        std::lock_guard lock(mutex_);
        if (auto it = bodies_.find(url); it != bodies_.end()) {
          outcome.body = it->second;
        } else {
          outcome.error = "Couldn't connect to server";
        }
      }
      done(std::move(outcome));
    }
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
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
  bool held_ = false;
  std::vector<std::pair<std::string, std::function<void(HttpGetOutcome)>>> waiting_;
  // Last: joined first, while the tables exist.
  WorkerThreads answering_{"Fake getter", 1};
};

}  // namespace veltrix::test
