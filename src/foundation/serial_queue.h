#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace veltrix {

// A labelled serial worker: tasks run one at a time, in the order they were
// posted, on one thread of its own.
//
// post() and sync() may be called from any thread except the queue's own
// (sync() from inside a task would wait for itself). The destructor runs every
// task posted before it, then joins the thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);
  // Queues `task` without waking the queue's thread: it runs, in order, once
  // wake(), a later post() or sync() wakes it. For a caller on a deadline,
  // which wakes the queue when that work is done; waking another thread costs
  // the caller more than the queueing.
  void postQuietly(std::function<void()> task);
  void wake();

  // Returns when every task posted before the call has run.
  void sync();

  const std::string& label() const { return label_; }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

  // The name the queue's thread takes from `label` ("com.veltrix.auth.store"
  // runs as "auth.store"), cut to 15 bytes when it is set.
  static std::string threadName(std::string_view label);

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrix
