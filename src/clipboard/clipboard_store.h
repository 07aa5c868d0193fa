#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_error.h"
#include "clipboard/clipboard_item.h"

namespace veltrix {

class TempSweep;

// The application's bookkeeper of our clipboard writes and the watcher of the
// clipboard: it hands each write a fresh temporary folder, tells the event
// channel "paste:completed" once a copied selection is in place, and reports
// every clipboard change that we did not make ("clipboard:changed").
//
// Changes are seen through the clipboard's own change notification, not by
// polling: nothing runs while the clipboard stays as it is, and a change is
// reported as soon as the display announces it. Changes that arrive before
// the report of an earlier one has run make one report.
//
// Threads: registerWrite() and recordPrefetchCompleted() run on the caller's
// thread (the writer's: the main thread for the first, a blocking thread for
// the second) and take the lock only around the table. newTempDir() touches the disk: it runs on the blocking threads
// (runBlocking()), never on the main thread. The change listener runs on the main thread; the content
// of a changed clipboard is looked at there, in a later main-loop step.
// startChangeObserver() and the destructor run on the main thread; the
// destructor stops listening.
class ClipboardStore {
 public:
  struct PendingWrite {
    std::string id;
    ClipboardOperation operation = ClipboardOperation::copy;
    std::vector<ClipboardItem> items;
  };

  struct Options {
    // The folder that holds the writes' folders (the large-file temporary
    // folder); none when it cannot be had.
    std::function<std::optional<std::filesystem::path>()> tempFolder;
    // Sends an event to the event channel's clients; any thread.
    std::function<void(const std::string& type, const nlohmann::json& payload)> emit;
    // Removes the writes' folders that earlier runs left, before a new one
    // is made; none removes nothing.
    std::shared_ptr<TempSweep> sweep;
    // The threads for the writes' file work (folders, files, removals), so
    // that the main thread never waits on the disk; the application's
    // blocking threads. None: each piece of work gets a thread of its own.
    boost::asio::any_io_executor blocking;
  };

  static constexpr const char* kTempPrefix = "quorvale-clip-";

  ClipboardStore(std::shared_ptr<Clipboard> clipboard, Options options);
  ~ClipboardStore();
  ClipboardStore(const ClipboardStore&) = delete;
  ClipboardStore& operator=(const ClipboardStore&) = delete;

  Clipboard& clipboard() const { return *clipboard_; }

  // Runs `work` on the blocking threads the store was given; any thread.
  void runBlocking(std::function<void()> work) const;

  // Records a write that is about to go on the clipboard; `changeCount` is
  // the count the clipboard will show once it is there, which is then taken
  // as seen. Answers the new write id.
  std::string registerWrite(ClipboardOperation operation, std::vector<ClipboardItem> items,
                            std::uint64_t changeCount);
  // The same under an id made beforehand (newUpperCaseUuid()), so that what
  // carries the id can be made before the write is registered.
  void registerWrite(std::string writeId, ClipboardOperation operation, std::vector<ClipboardItem> items,
                     std::uint64_t changeCount);

  // The write's files are on the clipboard: a copy is announced with one
  // "paste:completed"; a cut is not (it has no completion signal, and its
  // source stays in place). An id that is not pending does nothing. The
  // event lists every item: with thousands it is worth keeping off the main
  // thread.
  void recordPrefetchCompleted(const std::string& writeId);

  // A fresh, empty folder "quorvale-clip-<UUID>" in the temporary folder,
  // after starting a sweep of such folders older than a day. Blocks on the
  // disk: call it from runBlocking() work.
  std::filesystem::path newTempDir();  // throws ClipboardError

  // Starts listening to the clipboard's changes once; later calls do nothing.
  void startChangeObserver();

  // Compares the clipboard's change count with the one last seen and, when
  // it moved, queues a report on the main thread unless one is queued
  // already. The change listener calls it; any thread.
  void checkForChange();

  // The object of one item in "paste:completed".
  static nlohmann::json itemDict(const ClipboardItem& item);

 private:
  void reportChange();

  std::shared_ptr<Clipboard> clipboard_;
  Options options_;
  // Handed to main-thread steps of a report that may outlive the store.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  std::mutex mutex_;  // guards the table, the seen count, the flags
  std::map<std::string, PendingWrite> pendingWrites_;
  std::uint64_t lastObservedChangeCount_;
  bool changeObserverStarted_ = false;
  bool reportQueued_ = false;

  std::optional<std::uint64_t> listener_;  // main thread
};

}  // namespace veltrix
