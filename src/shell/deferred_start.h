#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace veltrix {

// Work that start-up holds back until the main page's first load has ended,
// so that it cannot compete with the page: it then runs, in the order given,
// on one low-priority thread of its own ("after-start").
//
// At termination stop() ends it for good, before the exit is logged: work
// not begun yet never begins (also work handed in later), and the work under
// way sees its stop token set and should return at its next step;
// waitUntilStopped() then waits for it. Work that cannot stop at once keeps
// its step short (one program run, not all of them).
//
// Every method may be called from any thread but the after-start thread. The
// destructor stops and joins the thread without a deadline.
class DeferredStart {
 public:
  using Work = std::function<void(const std::stop_token& stop)>;
  using Clock = std::chrono::steady_clock;

  DeferredStart();
  ~DeferredStart();
  DeferredStart(const DeferredStart&) = delete;
  DeferredStart& operator=(const DeferredStart&) = delete;

  // Hands `work` to the thread: at once when open, else when it opens;
  // dropped once stopped.
  void run(Work work);

  // Lets the held work go; later calls do nothing.
  void open();

  bool isOpen() const;

  // Drops the work not begun and asks the work under way to stop; returns at
  // once. Later calls do nothing.
  void stop();
  // Stops (as above) and waits until no work runs any more, or until
  // `deadline`. Answers whether the thread has finished; false means work
  // still runs and may log or touch files after the call.
  bool waitUntilStopped(Clock::time_point deadline);

 private:
  void loop();

  mutable std::mutex mutex_;  // guards the fields up to finished_
  std::condition_variable wake_;
  std::condition_variable finishedChanged_;
  bool open_ = false;
  bool stopped_ = false;
  bool finished_ = false;  // the thread has left its loop
  std::deque<Work> waiting_;  // handed in, not begun
  std::stop_source stopSource_;
  std::thread thread_;
};

}  // namespace veltrix
