/*
 * Runs posted tasks on one worker thread that takes them from the front of a queue. The mutex
 * guards the queue and the stop flag, and the condition variable wakes the worker when either
 * changes. On destruction the worker drains the queue before it exits.
 */
#include "foundation/serial_queue.h"

#include <future>
#include <string_view>

#include "foundation/signal_stack.h"
#include "foundation/thread_name.h"

namespace veltrix {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  // Started in the body, when the mutex, queue and flag that run() uses are all initialised.
  thread_ = std::thread([this] { run(); });
}

std::string SerialQueue::threadName(std::string_view label) {
  // Labels read "com.veltrix.<what>"; the thread shows only <what>.
  for (std::string_view prefix : {"com.", "veltrix."}) {
    // Removes "com." and then "veltrix.", in that order; a label that is nothing but a prefix
    // keeps it, so the name does not become empty.
    if (label.substr(0, prefix.size()) == prefix && label.size() > prefix.size()) label.remove_prefix(prefix.size());
  }
  return std::string(label);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::postQuietly(std::function<void()> task) {
  // A worker busy with a task still finds this one without a wake, as it checks the queue before
  // it sleeps.
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

void SerialQueue::wake() { wake_.notify_one(); }

void SerialQueue::sync() {
  std::promise<void> done;
  auto future = done.get_future();
  post([&done] { done.set_value(); });
  future.wait();
}

void SerialQueue::run() {
  nameThisThread(threadName(label_));
  ScopedSignalStack signalStack;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The stop flag alone does not end the loop: while tasks remain, they are taken and run
      // first.
      if (tasks_.empty()) return;  // stopping and drained
      // Taken out under the lock but run after its release, so other threads, and the task itself,
      // can post meanwhile.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task must not take the queue down with it.
    }
  }
}

}  // namespace veltrix
