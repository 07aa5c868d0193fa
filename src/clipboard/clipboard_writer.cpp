#include "clipboard/clipboard_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "clipboard/authenticated_file_fetcher.h"
#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "net/download_file.h"
#include "net/http_client.h"

namespace veltrix {
namespace fs = std::filesystem;
namespace formats = clipboard_formats;

namespace {

// Where an item goes inside the write's folder: its path, the length of
// its top-level entry's path (a prefix of it), and its name made plain
// ("a/./b" as "a/b"). None for a name that would land outside the folder,
// on the folder itself, or that holds a NUL.
struct Placement {
  fs::path path;
  std::size_t topLevelLength = 0;
  std::string key;

  std::string_view topLevel() const { return std::string_view(path.native()).substr(0, topLevelLength); }
};

std::optional<Placement> place(const fs::path& folder, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  // A plain name, the common case by far: itself, at the top, without the
  // work of taking a path apart and putting it together again (with ten
  // thousand items, tens of milliseconds before the first download).
  if (name.find('/') == std::string::npos && name != "." && name != "..") {
    fs::path path = folder / name;
    const std::size_t length = path.native().size();
    return Placement{std::move(path), length, name};
  }
  const fs::path relative(name);
  if (relative.is_absolute()) return std::nullopt;
  const fs::path normal = relative.lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") return std::nullopt;
  std::string key = normal.generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return Placement{folder / normal, (folder / *normal.begin()).native().size(), std::move(key)};
}

// The keys of the folders above `key`, nearest first ("a/b/c": "a/b", "a").
std::vector<std::string_view> ancestors(std::string_view key) {
  std::vector<std::string_view> out;
  for (auto slash = key.rfind('/'); slash != std::string_view::npos && slash > 0; slash = key.rfind('/', slash - 1)) {
    out.push_back(key.substr(0, slash));
  }
  return out;
}

ClipboardError outsideError(const std::string& name) {
  return {ClipboardWriter::kDomain, 400, "The item name \"" + name + "\" leads outside the clipboard's folder"};
}

ClipboardError fileError(const std::string& what, const fs::path& path, int error) {
  return {"FileSystem", error, what + " " + path.string() + ": " + std::strerror(error)};
}

// One write, from its folder to the clipboard. The file work runs on the
// store's blocking threads and the downloads on the HTTP client's; the main
// thread only puts the finished result on the clipboard. The payload goes in
// waves: each wave writes its folders and empty files in payload order and
// then downloads its files all at once (the client runs as many at a time as
// its per-host limit allows). An item that would land on, inside or above a
// file still downloading (a repeated name, "a" then "a/b") starts the next
// wave, and so does an empty file while downloads run, since its folder may
// be one that a failing download takes away: every item thus finds what
// writing the items one after the other would have left.
class WriteJob : public std::enable_shared_from_this<WriteJob> {
 public:
  WriteJob(ClipboardWritePayload payload, ClipboardOperation operation, std::shared_ptr<ClipboardStore> store,
           net::HttpClient& client, std::function<void(WriteOutcome)> done, ClipboardWriter::Limits limits)
      : payload_(std::move(payload)),
        operation_(operation),
        store_(std::move(store)),
        fetcher_(payload_.tokensByAddress, client),
        done_(std::move(done)),
        limits_(limits),
        slots_(payload_.items.size()) {}

  void start() {
    store_->runBlocking([self = shared_from_this()] { self->begin(); });
  }

 private:
  enum class State : std::uint8_t { pending, arrived, failed };

  struct Slot {
    std::optional<Placement> placement;
    State state = State::pending;
    // Bytes of the running download counted in received_; its transfer's
    // thread only.
    std::uint64_t counted = 0;
    // The file's folder, open, until its download starts.
    std::shared_ptr<const net::DownloadFolder> folder;
    // The download ended (transfersMutex_): a transfer that ended before
    // startOne() could keep it is not kept.
    bool ended = false;
  };

  // Blocking threads, from here to complete().
  void begin() {
    try {
      folder_ = store_->newTempDir();
    } catch (const ClipboardError& error) {
      return finish(error);
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].placement = place(folder_, payload_.items[i].name);
    // Opened once: the downloads make their files in it, and in the folders
    // below it opened from it, without walking the folder's path each time.
    // Without it each download opens its folder by path.
    std::string problem;
    root_ = net::DownloadFolder::open(folder_, &problem);
    // The marker depends on nothing the downloads bring: it is made on
    // another blocking thread while they run instead of after them.
    writeId_ = newUpperCaseUuid();
    store_->runBlocking([self = shared_from_this()] { self->makeMarker(); });
    nextWave();
  }

  // The marker's text, which lists every item of the payload.
  std::string encodeMarker() const {
    return InternalClipboardMarker{payload_.internalJson.value_or(""), operation_, payload_.items, writeId_}.encode();
  }

  // Blocking threads, beside the downloads.
  void makeMarker() {
    {
      std::lock_guard lock(markerMutex_);
      if (marker_ != Marker::none) return;  // complete() made it already
      marker_ = Marker::making;
    }
    std::string text = encodeMarker();
    {
      std::lock_guard lock(markerMutex_);
      markerText_ = std::move(text);
      marker_ = Marker::made;
    }
    markerMade_.notify_all();
  }

  // complete(): the marker made beside the downloads, waited for if it is
  // being made, or made here if its turn has not come.
  std::string takeMarker() {
    std::unique_lock lock(markerMutex_);
    if (marker_ == Marker::none) {
      marker_ = Marker::taken;
      lock.unlock();
      return encodeMarker();
    }
    markerMade_.wait(lock, [this] { return marker_ == Marker::made; });
    marker_ = Marker::taken;
    return std::move(markerText_);
  }

  void nextWave() {
    waveFiles_.clear();
    waveAncestors_.clear();
    madeFolders_.clear();
    // The last wave may have taken some of them away.
    openFolders_.clear();
    std::vector<std::size_t> downloads;
    for (; next_ < payload_.items.size(); ++next_) {
      const ClipboardItem& item = payload_.items[next_];
      Slot& slot = slots_[next_];
      if (item.kind == ClipboardItem::Kind::folder) {
        if (!slot.placement) return fail(outsideError(item.name));
        if (waitsForWave(slot.placement->key)) break;
        std::error_code ec;
        fs::create_directories(slot.placement->path, ec);
        if (ec) return fail(fileError("Cannot create the folder", slot.placement->path, ec.value()));
        slot.state = State::arrived;
      } else if (!slot.placement) {
        failed(next_, outsideError(item.name));
      } else if (item.downloadUrl) {
        if (waitsForWave(slot.placement->key)) break;
        if (auto error = makeParents(slot.placement->path)) {
          failed(next_, *error);
          continue;
        }
        if (auto error = openFolder(next_)) {
          failed(next_, *error);
          continue;
        }
        joinWave(slot.placement->key);
        downloads.push_back(next_);
      } else {
        if (!downloads.empty()) break;
        if (auto error = writeEmpty(slot.placement->path)) {
          failed(next_, *error);
        } else {
          slot.state = State::arrived;
        }
      }
    }
    if (!downloads.empty()) return download(downloads);
    complete();
  }

  // Whether an item at `key` has to wait for this wave's downloads: it is
  // one of their files, lies inside one, or holds one.
  bool waitsForWave(const std::string& key) const {
    if (waveFiles_.contains(key) || waveAncestors_.contains(key)) return true;
    for (auto folder : ancestors(key)) {
      if (waveFiles_.contains(std::string(folder))) return true;
    }
    return false;
  }

  void joinWave(const std::string& key) {
    waveFiles_.insert(key);
    for (auto folder : ancestors(key)) {
      if (!waveAncestors_.emplace(folder).second) break;
    }
  }

  // Creates the missing folders above a file to download, before any of the
  // wave's downloads starts: the fetcher then makes none, and so never takes
  // one away under another download of the wave when its own fails.
  std::optional<ClipboardError> makeParents(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent == folder_ || madeFolders_.contains(parent)) return std::nullopt;
    std::vector<fs::path> missing;
    for (fs::path p = parent; p != folder_ && !p.empty(); p = p.parent_path()) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(p, ec))) break;
      missing.push_back(p);
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fileError("Cannot create the folder", parent, ec.value());
    madeFolders_.insert(missing.begin(), missing.end());
    return std::nullopt;
  }

  // The open folder of a file to download: the write's own, or one below
  // it opened from there without following a link, so that a link put in
  // place of one of its folders since they were made leads nowhere else.
  std::optional<ClipboardError> openFolder(std::size_t index) {
    Slot& slot = slots_[index];
    if (!root_) return std::nullopt;
    const fs::path parent = slot.placement->path.parent_path();
    if (parent == folder_) {
      slot.folder = root_;
      return std::nullopt;
    }
    auto& open = openFolders_[parent];
    if (!open) {
      std::string problem;
      open = net::DownloadFolder::openBelow(root_, parent.lexically_relative(folder_), &problem);
      if (!open) return ClipboardError("FileSystem", errno, problem + ": " + parent.string());
    }
    slot.folder = open;
    return std::nullopt;
  }

  // An empty file in place of one without a download URL. Its folder must
  // already exist.
  static std::optional<ClipboardError> writeEmpty(const fs::path& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fileError("Cannot create", path, errno);
    close(fd);
    return std::nullopt;
  }

  void failed(std::size_t index, const ClipboardError& error) {
    Log().warning("Clipboard prefetch: download failed for " + payload_.items[index].name + ": " +
                  error.description());
    slots_[index].state = State::failed;
  }

  // Starts the wave's downloads, a few more than the client runs to one host
  // at a time, and each further one as another ends: the client's queue and
  // this write's memory stay small however many files there are. The count
  // of those still running holds one more until the first ones have
  // started, so that the wave cannot end while this still runs.
  void download(std::vector<std::size_t> indices) {
    waveDownloads_ = std::move(indices);
    nextStart_.store(0);
    running_.store(waveDownloads_.size() + 1);
    {
      std::lock_guard lock(transfersMutex_);
      transfers_.clear();
    }
    for (int i = 0; i < kAhead; ++i) startNext();
    settleOne();
  }

  // Starts the next download of the wave, if one is left; a download that
  // ends at once (a refused URL) is followed here by the next one, not from
  // within its own completion.
  void startNext() {
    ++startDepth;
    for (;;) {
      const std::size_t at = nextStart_.fetch_add(1);
      if (at >= waveDownloads_.size()) break;
      const int endedBefore = endedWhileStarting;
      startOne(waveDownloads_[at]);
      if (endedWhileStarting == endedBefore) break;
    }
    --startDepth;
  }

  void startOne(std::size_t index) {
    if (tooLarge_.load()) {
      downloaded(index, ClipboardError(ClipboardWriter::kDomain, 413, "not started"));
      return;
    }
    auto self = shared_from_this();
    const ClipboardItem& item = payload_.items[index];
    AuthenticatedFileFetcher::Watch watch;
    watch.written = [self, index](std::uint64_t written) { self->progress(index, written); };
    const std::uint64_t committed = committed_.load();
    auto transfer = fetcher_.download(
        *item.downloadUrl, item.address, AuthenticatedFileFetcher::parseISO(item.modified),
        slots_[index].placement->path,
        [self, index](std::optional<ClipboardError> error) { self->downloaded(index, std::move(error)); },
        limits_.maxBytes - std::min(committed, limits_.maxBytes), std::move(watch),
        item.size > 0 ? std::optional<std::uint64_t>(item.size) : std::nullopt, std::move(slots_[index].folder));
    if (!transfer) return;
    std::lock_guard lock(transfersMutex_);
    if (cancelled_) {
      transfer->cancel();
    } else if (!slots_[index].ended) {
      transfers_.emplace(index, std::move(transfer));
    }
  }

  // The HTTP client's thread: the write's bytes so far, running downloads
  // included, stay within the limit.
  void progress(std::size_t index, std::uint64_t written) {
    Slot& slot = slots_[index];
    received_.fetch_add(written - slot.counted);
    slot.counted = written;
    if (committed_.load() + received_.load() > limits_.maxBytes) overLimit();
  }

  // The HTTP client's thread (or the blocking one, for a download that
  // could not start).
  void downloaded(std::size_t index, std::optional<ClipboardError> error) {
    Slot& slot = slots_[index];
    {
      // Only running downloads are kept for a cancellation: a finished one
      // goes now, not with the wave (ten thousand of them held a few KiB
      // each, and the heap grew by tens of MiB for them).
      std::lock_guard lock(transfersMutex_);
      slot.ended = true;
      transfers_.erase(index);
    }
    // The bytes written into the file, as the last progress report counted
    // them: what arrived is exactly that, with no need to look at the file.
    const std::uint64_t size = slot.counted;
    received_.fetch_sub(slot.counted);
    slot.counted = 0;
    if (error && ((error->domain == AuthenticatedFileFetcher::kDomain &&
                   error->code == AuthenticatedFileFetcher::kTooLargeCode) ||
                  tooLarge_.load())) {
      overLimit();
    } else if (error) {
      failed(index, *error);
    } else {
      if (committed_.fetch_add(size) + size > limits_.maxBytes) overLimit();
      slot.state = State::arrived;
    }
    if (startDepth > 0) {
      ++endedWhileStarting;
    } else {
      startNext();
    }
    settleOne();
  }

  void overLimit() {
    tooLarge_.store(true);
    std::unordered_map<std::size_t, std::shared_ptr<net::HttpTransfer>> transfers;
    {
      std::lock_guard lock(transfersMutex_);
      if (cancelled_) return;
      cancelled_ = true;
      transfers.swap(transfers_);
    }
    for (auto& [index, transfer] : transfers) transfer->cancel();
  }

  void settleOne() {
    if (running_.fetch_sub(1) != 1) return;
    {
      // The transfers hold this job through their callbacks.
      std::lock_guard lock(transfersMutex_);
      transfers_.clear();
    }
    store_->runBlocking([self = shared_from_this()] { self->waveEnded(); });
  }

  void waveEnded() {
    if (tooLarge_.load()) {
      return fail(ClipboardError(ClipboardWriter::kDomain, 413,
                                 "The clipboard takes at most " + std::to_string(limits_.maxBytes) +
                                     " bytes per write"));
    }
    // The folders made for downloads that all failed go, deepest first, as
    // the downloads would have taken them away themselves.
    std::vector<fs::path> made(madeFolders_.begin(), madeFolders_.end());
    std::sort(made.begin(), made.end(), [](const fs::path& a, const fs::path& b) {
      return a.native().size() > b.native().size();
    });
    for (const auto& folder : made) {
      std::error_code ec;
      fs::remove(folder, ec);  // only when empty
    }
    nextWave();
  }

  // Every item has been written: the clipboard's content is made here, from
  // the entries that arrived, in payload order, and goes to the main thread
  // for the clipboard itself. With thousands of items it takes tens of
  // milliseconds, which the page's frames would otherwise wait for.
  void complete() {
    std::vector<std::string> uris;
    std::unordered_set<std::string_view> seen;
    long failures = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& slot = slots_[i];
      if (slot.state == State::failed) ++failures;
      if (slot.state != State::arrived) continue;
      const std::string_view top = slot.placement->topLevel();
      if (!seen.insert(top).second) continue;
      auto uri = top.size() == slot.placement->path.native().size() ? formats::fileUri(slot.placement->path)
                                                                     : formats::fileUri(fs::path(top));
      if (uri) uris.push_back(std::move(*uri));
    }
    if (seen.empty()) {
      Log().error("Clipboard prefetch: no top-level entries materialized (failures=" + std::to_string(failures) +
                  ")");
      return fail(ClipboardError(ClipboardWriter::kDomain, 500, "All downloads failed"));
    }
    std::string markerText = takeMarker();
    const std::string copiedFiles = formats::gnomeCopiedFiles(uris);
    std::vector<Clipboard::Target> targets = {
        {std::string(formats::kGnomeCopiedFiles), copiedFiles},
        {std::string(formats::kMateCopiedFiles), copiedFiles},
        {std::string(formats::kUriList), formats::uriList(uris)},
        {std::string(formats::kMarkerTarget), std::move(markerText)},
    };
    WriteResult result;
    result.count = static_cast<long>(payload_.items.size());
    for (const auto& item : payload_.items) {
      if (item.kind == ClipboardItem::Kind::file) ++result.files;
    }
    result.failures = failures;
    result.writeId = writeId_;
    postToMain([self = shared_from_this(), targets = std::move(targets), result = std::move(result)]() mutable {
      self->putOnClipboard(std::move(targets), std::move(result));
    });
  }

  void fail(ClipboardError error) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    finish(std::move(error));
  }

  // The main thread: the clipboard, and nothing else. The items go to the
  // store, which keeps them until the announcement.
  void putOnClipboard(std::vector<Clipboard::Target> targets, WriteResult result) {
    Clipboard& clipboard = store_->clipboard();
    // Our own write moves the clipboard's count by exactly one; the store
    // takes that count as seen.
    store_->registerWrite(writeId_, operation_, std::move(payload_.items), clipboard.changeCount() + 1);
    clipboard.write(std::move(targets));
    store_->runBlocking([self = shared_from_this(), result = std::move(result)]() mutable {
      self->announce(std::move(result));
    });
  }

  // Blocking threads: "paste:completed" with every item, then the result
  // on the main thread.
  void announce(WriteResult result) {
    store_->recordPrefetchCompleted(writeId_);
    Log().info("Clipboard write (prefetch): " + std::to_string(result.count) +
               " items, failures=" + std::to_string(result.failures) + ", tempDir=" + folder_.string());
    finish(std::move(result));
  }

  // Any thread: `done` is called on the main thread.
  void finish(WriteOutcome outcome) {
    postToMain([self = shared_from_this(), outcome = std::move(outcome)]() mutable { self->done(std::move(outcome)); });
  }

  void done(WriteOutcome outcome) {
    auto done = std::move(done_);
    if (done) done(std::move(outcome));
  }

  ClipboardWritePayload payload_;
  ClipboardOperation operation_;
  std::shared_ptr<ClipboardStore> store_;
  AuthenticatedFileFetcher fetcher_;
  std::function<void(WriteOutcome)> done_;
  ClipboardWriter::Limits limits_;

  // The blocking threads, one step after another (and the main thread's
  // step between them).
  fs::path folder_;
  std::string writeId_;  // made before the first wave

  // The marker, made beside the downloads (makeMarker()) or by complete().
  enum class Marker : std::uint8_t { none, making, made, taken };
  std::mutex markerMutex_;
  std::condition_variable markerMade_;
  Marker marker_ = Marker::none;
  std::string markerText_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  std::unordered_set<std::string> waveFiles_;
  std::unordered_set<std::string> waveAncestors_;
  std::set<fs::path> madeFolders_;
  std::shared_ptr<const net::DownloadFolder> root_;
  std::map<fs::path, std::shared_ptr<const net::DownloadFolder>> openFolders_;

  // The running wave's downloads.
  static constexpr int kAhead = 16;
  static thread_local int startDepth;
  static thread_local int endedWhileStarting;
  std::vector<std::size_t> waveDownloads_;
  std::atomic<std::size_t> nextStart_{0};
  std::atomic<std::size_t> running_{0};
  std::atomic<std::uint64_t> committed_{0};  // bytes of the files that arrived
  std::atomic<std::uint64_t> received_{0};   // bytes of the downloads still running
  std::atomic<bool> tooLarge_{false};
  std::mutex transfersMutex_;
  bool cancelled_ = false;
  // The wave's running downloads, by item.
  std::unordered_map<std::size_t, std::shared_ptr<net::HttpTransfer>> transfers_;
};

thread_local int WriteJob::startDepth = 0;
thread_local int WriteJob::endedWhileStarting = 0;

}  // namespace

void ClipboardWriter::write(ClipboardWritePayload payload, std::shared_ptr<ClipboardStore> store,
                            net::HttpClient& client, std::function<void(WriteOutcome)> done, Limits limits) {
  if (payload.items.empty()) {
    runOnMain([done = std::move(done)] { done(ClipboardError(kDomain, 400, "Empty clipboard payload")); });
    return;
  }
  if (payload.items.size() > limits.maxItems) {
    runOnMain([done = std::move(done), limit = limits.maxItems] {
      done(ClipboardError(kDomain, 413, "The clipboard takes at most " + std::to_string(limit) + " items per write"));
    });
    return;
  }
  const ClipboardOperation operation = payload.operation.value_or(ClipboardOperation::copy);
  auto job = std::make_shared<WriteJob>(std::move(payload), operation, std::move(store), client, std::move(done),
                                        limits);
  // The client loads what it needs while the blocking threads make the
  // write's folder, not after.
  client.prepare();
  job->start();
}

}  // namespace veltrix
