#pragma once

// Fakes of the clipboard's ports: the system clipboard and the HTTP client.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard.h"
#include "foundation/main_thread.h"
#include "net/download_file.h"
#include "net/http_client.h"

namespace veltrix::test {

// A clipboard in memory. Reads answer on a later main-loop iteration, as
// the real one does.
class FakeClipboard : public Clipboard {
 public:
  std::uint64_t changeCount() const override { return count_.load(); }
  std::uint64_t addChangeListener(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    listeners_[++lastListener_] = std::move(changed);
    return lastListener_;
  }
  void removeChangeListener(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }
  std::size_t listenerCount() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
  }
  void write(std::vector<Target> targets) override {
    std::lock_guard lock(mutex_);
    targets_ = std::move(targets);
    ours_ = true;
    ++writes;
    count_.fetch_add(1);
  }
  bool clear() override {
    {
      std::lock_guard lock(mutex_);
      if (!ours_) return false;
      targets_.clear();
      ++clears;
      ours_ = false;
      count_.fetch_add(1);
    }
    notifyLater();
    return true;
  }
  void read(const std::string& target, std::function<void(std::optional<std::string>)> done) override {
    auto bytes = bytesOf(target);
    postToMain([bytes = std::move(bytes), done = std::move(done)] { done(bytes); });
  }

  // Another program's content. Its listeners hear of it on the main thread,
  // as they would from the display.
  void setForeign(std::vector<Target> targets) {
    {
      std::lock_guard lock(mutex_);
      targets_ = std::move(targets);
      ours_ = false;
      count_.fetch_add(1);
    }
    notifyLater();
  }
  // Another program's content, without telling the listeners (a clipboard
  // that changes behind the store's back).
  void setForeignQuietly(std::vector<Target> targets) {
    std::lock_guard lock(mutex_);
    targets_ = std::move(targets);
    ours_ = false;
    count_.fetch_add(1);
  }
  std::optional<std::string> bytesOf(const std::string& target) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, bytes] : targets_) {
      if (name == target) return bytes;
    }
    return std::nullopt;
  }
  std::vector<Target> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  int writes = 0;
  int clears = 0;

 private:
  // Runs the listeners now when on the main thread, else there.
  void notifyLater() {
    auto run = [this] {
      std::map<std::uint64_t, std::function<void()>> listeners;
      {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
      }
      for (auto& [id, changed] : listeners) changed();
    };
    if (isMainThread()) {
      run();
    } else {
      postToMain(run);
    }
  }

  mutable std::mutex mutex_;
  std::vector<Target> targets_;
  bool ours_ = false;
  std::atomic<std::uint64_t> count_{0};
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t lastListener_ = 0;
};

// Answers requests from a table, on a thread of its own per request, and
// writes destinations the way the real client does (whole or not at all).
class FakeHttpClient : public net::HttpClient {
 public:
  struct Reply {
    long status = 200;
    std::string body;
  };

  ~FakeHttpClient() override {
    std::lock_guard lock(mutex_);
    for (auto& thread : threads_) thread.join();
  }

  void serve(const std::string& url, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[url] = std::move(reply);
  }
  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::shared_ptr<net::HttpTransfer> start(net::HttpRequest request,
                                           std::function<void(net::HttpResult)> done) override {
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto it = replies_.find(request.url); it != replies_.end()) reply = it->second;
    }
    std::thread worker([request = std::move(request), reply, done = std::move(done)] { done(answer(request, reply)); });
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(worker));
    return nullptr;
  }

 private:
  static net::HttpResult answer(const net::HttpRequest& request, const std::optional<Reply>& reply) {
    if (!reply) return net::HttpError{net::HttpErrorKind::Transport, "no route", 0};
    if (request.destination) {
      if (reply->status < 200 || reply->status > 299) {
        return net::HttpError{net::HttpErrorKind::Status, "status", reply->status};
      }
      if (request.maxFileBytes && reply->body.size() > *request.maxFileBytes) {
        return net::HttpError{net::HttpErrorKind::TooLarge, "too large", 0};
      }
      std::string problem;
      auto file = net::DownloadFile::create(*request.destination, &problem);
      if (!file || !file->write(reply->body.data(), reply->body.size(), &problem)) {
        return net::HttpError{net::HttpErrorKind::File, problem, 0};
      }
      // As the client reports each part of a body that is in the file.
      if (request.progress && !reply->body.empty()) request.progress(reply->body.size(), reply->body.size());
      if (!file->commit(&problem, request.syncToDisk)) return net::HttpError{net::HttpErrorKind::File, problem, 0};
    }
    net::HttpResponse response;
    response.status = reply->status;
    response.bytesReceived = reply->body.size();
    if (!request.destination) response.body = reply->body;
    response.file = request.destination;
    response.effectiveUrl = request.url;
    return response;
  }

  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<net::HttpRequest> requests_;
  std::vector<std::thread> threads_;
};

// Runs the default main context on this thread (the test's main thread)
// until `condition` holds or `timeout` passes.
inline bool pumpMainUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::yield();
  }
  return true;
}

}  // namespace veltrix::test
