#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/serial_queue.h"

namespace veltrix {

// Work that start-up holds back until the main page's first load has ended,
// so that it cannot compete with the page: it then runs, in the order given,
// on one low-priority thread of its own ("after-start").
//
// run() and open() may be called from any thread. The destructor runs what
// was handed to the thread and joins it; work still held back is dropped.
class DeferredStart {
 public:
  DeferredStart();
  DeferredStart(const DeferredStart&) = delete;
  DeferredStart& operator=(const DeferredStart&) = delete;

  // Hands `work` to the thread: at once when open, else when it opens.
  void run(std::function<void()> work);

  // Lets the held work go; later calls do nothing.
  void open();

  bool isOpen() const;

 private:
  mutable std::mutex mutex_;  // guards open_ and held_
  bool open_ = false;
  std::vector<std::function<void()>> held_;
  SerialQueue queue_;
};

}  // namespace veltrix
