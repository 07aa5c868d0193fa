#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "documents/download_op.h"
#include "documents/partial_saves.h"
#include "documents/save_ledger.h"
#include "foundation/serial_queue.h"

namespace veltrix {

// The process's save-grant ledger: grants by path key, chunks written through
// a DownloadOp, completed save-as saves remembered for the shell endpoint.
//
// The queued operations run in call order, one at a time, on the blocking
// threads the ledger was given (a strand over them), or on a worker thread
// of its own without; each holds the lock for its whole work, file I/O
// included, so a chunk, a final status, a replacing grant and an abandon for
// one path never interleave. Completions go through `deliver` (where the
// operation ran when it is empty). completedSave() takes only the lock of
// the completed saves, never one held over file I/O.
//
// A save is whole or nothing: once a chunk of a grant has been refused (a
// chunk that could not be decoded or written, or the temporary file that
// could not be made), what was written is deleted at once, every further
// chunk of that grant is refused too, and "complete" answers false and
// leaves the file at the path as it was. The grant ends as ever with its
// final status; a new grant of the path starts afresh.
//
// With a records folder, every temporary file is put on record there while
// it lives (PartialSaves), and the first queued operation removes those that
// a process which died during a save left behind.
class SaveGrants : public SaveLedger {
 public:
  static constexpr std::size_t kMaxGrantsPerPage = 32;
  static constexpr std::size_t kMaxCompleted = 64;
  using Deliver = std::function<void(std::function<void()>)>;

  explicit SaveGrants(Deliver deliver = {}, boost::asio::any_io_executor blocking = {},
                      std::filesystem::path recordsFolder = {});
  // Runs what is queued, then discards every unfinished file.
  ~SaveGrants() override;
  SaveGrants(const SaveGrants&) = delete;
  SaveGrants& operator=(const SaveGrants&) = delete;

  std::optional<std::string> pathKey(const std::string& path) const override;
  void issue(Page page, const std::string& path, SaveKind kind) override;
  void write(Page page, std::string path, std::string content, std::function<void(bool)> done) override;
  void notify(Page page, std::string path, std::string status,
              std::function<void(std::optional<bool>)> done) override;
  void abandon(Page page, std::function<void(std::vector<std::string>)> done) override;
  std::optional<std::string> completedSave(const std::string& path) const override;

  // Returns when every operation queued before the call has run. Not from a
  // completion delivered on the worker.
  void sync();

 private:
  struct Grant {
    Page page;
    std::string key;
    std::string path;
    SaveKind kind;
    std::unique_ptr<DownloadOp> op;
    bool refused = false;  // a chunk was refused: the save cannot complete
  };

  // Each runs on the worker with the lock held.
  void issueLocked(Page page, const std::string& key, const std::string& path, SaveKind kind);
  bool writeLocked(Page page, const std::string& path, const std::string& content);
  std::optional<bool> notifyLocked(Page page, const std::string& path, const std::string& status);
  std::vector<std::string> abandonLocked(Page page);
  Grant* find(Page page, const std::string& path);
  void refuse(Grant& grant);
  void recordCompleted(const std::string& key, const std::string& path);

  void post(std::function<void()> task);

  template <class T>
  void deliver(std::function<void(T)> done, T value) {
    if (!done) return;
    if (deliver_) {
      deliver_([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
    } else {
      done(std::move(value));
    }
  }

  Deliver deliver_;
  std::optional<PartialSaves> records_;
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;                                // oldest first
  mutable std::mutex completedMutex_;                          // taken inside mutex_, never around it
  std::deque<std::pair<std::string, std::string>> completed_;  // (key, path), oldest first
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::unique_ptr<SerialQueue> worker_;  // last: drained first on destruction
};

}  // namespace veltrix
