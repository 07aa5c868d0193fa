#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "clipboard/authenticated_file_fetcher.h"
#include "clipboard/clipboard_item.h"

namespace veltrix {

class TempSweep;

namespace net {
class HttpClient;
class HttpTransfer;
}

namespace dragout {

class GrowingFile;

// The local copies of one drag's files, made from the moment the drag starts
// so that a file manager can be handed real files when it asks: each file is
// downloaded with the authenticated fetcher into its own numbered folder
// inside a fresh "quorvale-drag-<UUID>" folder (two items may share a
// name), under a hidden temporary name until it is complete. A file without
// a download URL becomes an empty file. Names are reduced to a safe last
// component ("file.bin" when nothing is left).
//
// Made and read on the main thread; the disk work (the folder, the files'
// folders, the empty files, the downloads' start, the folder's removal) runs
// as one job on the blocking threads it was given, and the downloads report
// back there. Each download holds the staging alive, so the folder, removed
// when the last holder lets go, is never recreated by a late download. A staging
// handed to a target that may still be reading it is let go with
// keepWhileOpen(): then the folder stays for the sweep while a process has
// one of its files open.
class DragStaging : public std::enable_shared_from_this<DragStaging> {
 public:
  static constexpr const char* kFolderPrefix = "quorvale-drag-";

  struct Options {
    // Where the staging folder is made; none fails every file. With
    // `findParent`, that is asked instead, on the blocking threads.
    std::optional<std::filesystem::path> parent;
    std::function<std::optional<std::filesystem::path>()> findParent;
    // Removes the staging folders that earlier runs left under `parent`;
    // none removes nothing.
    std::shared_ptr<TempSweep> sweep;
    net::HttpClient* client = nullptr;
    // The most one file may bring; a larger one fails.
    std::optional<std::uint64_t> maxFileBytes;
    // Called on the main thread once every file has arrived or failed.
    std::function<void()> settled;
    // Whether the files are followed for readers as they download
    // (streams()); each then holds a descriptor of its file open.
    bool streams = false;
    // Threads for work that blocks: the folder's making and removal and
    // each file's start run there, never on the main thread. None runs them
    // on the calling thread.
    boost::asio::any_io_executor blocking;
  };

  // Starts the downloads of `files` (file items only) with the payload's
  // tokens. Sweeps staging folders of earlier runs older than a day.
  static std::shared_ptr<DragStaging> start(std::vector<ClipboardItem> files,
                                            std::map<std::string, std::string> tokensByAddress, Options options);
  ~DragStaging();
  DragStaging(const DragStaging&) = delete;
  DragStaging& operator=(const DragStaging&) = delete;

  // Every file has arrived or failed.
  bool settled() const { return pending_ == 0; }
  // The complete files, in item order (failed ones left out).
  std::vector<std::filesystem::path> arrived() const;
  // The paths the files have or will have once they arrive, in item order:
  // the arrived ones and those still downloading.
  std::vector<std::filesystem::path> expected() const;
  std::size_t failures() const { return failures_; }
  // The staging folder, once made (empty before, and when it could not be).
  const std::filesystem::path& folder() const { return folder_; }

  // Each file as it arrives, in item order, for readers on any thread: its
  // bytes so far, its end, or its failure (cancel() included). Empty unless
  // the staging was started with `streams`.
  struct Stream {
    std::string name;  // the staged name
    std::shared_ptr<GrowingFile> content;
  };
  std::vector<Stream> streams() const;

  // Ends the downloads still running; they fail as cancelled, without an
  // error in the log. Harmless once settled.
  void cancel();
  // When the staging goes, its folder stays if a process (this one
  // included) still has a file in it open.
  void keepWhileOpen() { keepWhileOpen_ = true; }

  // The safe file name an item is staged under.
  static std::string stagedName(const std::string& itemName);

 private:
  struct File {
    ClipboardItem item;
    std::filesystem::path path;
    bool arrived = false;
    bool failed = false;
    std::shared_ptr<net::HttpTransfer> transfer;
    std::shared_ptr<GrowingFile> growing;
  };

  // What the disk job made of the files, for the main thread.
  struct Begun {
    std::filesystem::path folder;  // empty when it could not be made
    std::vector<std::filesystem::path> paths;
    // Per file: the transfer that runs, or the outcome of a file that
    // ended at once (an empty file, a refused download).
    std::vector<std::shared_ptr<net::HttpTransfer>> transfers;
    std::vector<std::optional<std::optional<ClipboardError>>> ended;
  };

  DragStaging(std::vector<ClipboardItem> files, std::map<std::string, std::string> tokens, Options options);
  void begin();
  // The disk job: any thread; reads only what is immutable after the
  // constructor and reports to the files' GrowingFiles.
  Begun makeFiles();
  void begun(Begun result);
  void finished(std::size_t index, const std::optional<ClipboardError>& error);

  std::vector<File> files_;
  AuthenticatedFileFetcher fetcher_;
  Options options_;
  std::filesystem::path folder_;
  std::size_t pending_ = 0;
  std::size_t failures_ = 0;
  bool cancelled_ = false;
  bool keepWhileOpen_ = false;
  // Set by cancel() for the disk job, which starts no download after it.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether a process that this user may look into has a file open under
// `folder` (from /proc/<pid>/fd). Callable from any thread.
bool anyFileOpenUnder(const std::filesystem::path& folder);

}  // namespace dragout
}  // namespace veltrix
