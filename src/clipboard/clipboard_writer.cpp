#include "clipboard/clipboard_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "clipboard/authenticated_file_fetcher.h"
#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"

namespace veltrix {
namespace fs = std::filesystem;
namespace formats = clipboard_formats;

namespace {

// Where an item goes inside the write's folder: its path and its top-level
// entry. None for a name that would land outside the folder, on the folder
// itself, or that holds a NUL.
struct Placement {
  fs::path path;
  fs::path topLevel;
};

std::optional<Placement> place(const fs::path& folder, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const fs::path relative(name);
  if (relative.is_absolute()) return std::nullopt;
  const fs::path normal = relative.lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == "..") return std::nullopt;
  return Placement{folder / normal, folder / *normal.begin()};
}

ClipboardError outsideError(const std::string& name) {
  return {ClipboardWriter::kDomain, 400, "The item name \"" + name + "\" leads outside the clipboard's folder"};
}

class WriteJob : public std::enable_shared_from_this<WriteJob> {
 public:
  WriteJob(ClipboardWritePayload payload, ClipboardOperation operation, std::shared_ptr<ClipboardStore> store,
           net::HttpClient& client, std::function<void(WriteOutcome)> done, ClipboardWriter::Limits limits)
      : payload_(std::move(payload)),
        operation_(operation),
        store_(std::move(store)),
        fetcher_(payload_.tokensByAddress, client),
        done_(std::move(done)),
        remainingBytes_(limits.maxBytes),
        limits_(limits) {}

  void start() {
    try {
      folder_ = store_->newTempDir();
    } catch (const ClipboardError& error) {
      finish(error);
      return;
    }
    next();
  }

 private:
  void next() {
    while (index_ < payload_.items.size()) {
      const ClipboardItem& item = payload_.items[index_];
      auto placement = place(folder_, item.name);
      if (item.kind == ClipboardItem::Kind::folder) {
        if (!placement) return fail(outsideError(item.name));
        std::error_code ec;
        fs::create_directories(placement->path, ec);
        if (ec) {
          return fail(ClipboardError("FileSystem", ec.value(),
                                     "Cannot create the folder " + placement->path.string() + ": " + ec.message()));
        }
        arrived(*placement);
        ++index_;
        continue;
      }
      if (!placement) {
        failed(item, outsideError(item.name));
        ++index_;
        continue;
      }
      if (item.downloadUrl) {
        download(item, *placement);
        return;  // resumes in afterDownload()
      }
      if (auto error = writeEmpty(placement->path)) {
        failed(item, *error);
      } else {
        arrived(*placement);
      }
      ++index_;
    }
    complete();
  }

  void download(const ClipboardItem& item, const Placement& placement) {
    auto self = shared_from_this();
    auto afterDownload = [self, placement](std::optional<ClipboardError> error) {
      postToMain([self, placement, error = std::move(error)] { self->afterDownload(placement, error); });
    };
    fetcher_.download(*item.downloadUrl, item.address, AuthenticatedFileFetcher::parseISO(item.modified),
                      placement.path, std::move(afterDownload), remainingBytes_);
  }

  void afterDownload(const Placement& placement, const std::optional<ClipboardError>& error) {
    const ClipboardItem& item = payload_.items[index_];
    if (error && error->domain == AuthenticatedFileFetcher::kDomain &&
        error->code == AuthenticatedFileFetcher::kTooLargeCode) {
      return fail(ClipboardError(ClipboardWriter::kDomain, 413,
                                 "The clipboard takes at most " + std::to_string(limits_.maxBytes) +
                                     " bytes per write"));
    }
    if (error) {
      failed(item, *error);
    } else {
      std::error_code ec;
      const auto size = fs::file_size(placement.path, ec);
      if (!ec) remainingBytes_ -= std::min<std::uint64_t>(size, remainingBytes_);
      arrived(placement);
    }
    ++index_;
    next();
  }

  // An empty file in place of one without a download URL. Its folder must
  // already exist.
  static std::optional<ClipboardError> writeEmpty(const fs::path& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      const int error = errno;
      return ClipboardError("FileSystem", error, "Cannot create " + path.string() + ": " + std::strerror(error));
    }
    close(fd);
    return std::nullopt;
  }

  void failed(const ClipboardItem& item, const ClipboardError& error) {
    Log().warning("Clipboard prefetch: download failed for " + item.name + ": " + error.description());
    ++failures_;
  }

  void arrived(const Placement& placement) {
    if (entryPaths_.insert(placement.topLevel).second) entries_.push_back(placement.topLevel);
  }

  void complete() {
    if (entries_.empty()) {
      Log().error("Clipboard prefetch: no top-level entries materialized (failures=" + std::to_string(failures_) +
                  ")");
      return fail(ClipboardError(ClipboardWriter::kDomain, 500, "All downloads failed"));
    }
    std::vector<std::string> uris;
    for (const auto& entry : entries_) {
      if (auto uri = formats::fileUri(entry)) uris.push_back(std::move(*uri));
    }
    Clipboard& clipboard = store_->clipboard();
    // Our own write moves the clipboard's count by exactly one; the store
    // takes that count as seen.
    const std::string writeId =
        store_->registerWrite(operation_, payload_.items, clipboard.changeCount() + 1);
    InternalClipboardMarker marker{payload_.internalJson.value_or(""), operation_, payload_.items, writeId};
    const std::string copiedFiles = formats::gnomeCopiedFiles(uris);
    std::vector<Clipboard::Target> targets = {
        {std::string(formats::kGnomeCopiedFiles), copiedFiles},
        {std::string(formats::kMateCopiedFiles), copiedFiles},
        {std::string(formats::kUriList), formats::uriList(uris)},
        {std::string(formats::kMarkerTarget), marker.encode()},
    };
    clipboard.write(std::move(targets));
    store_->recordPrefetchCompleted(writeId);

    WriteResult result;
    result.count = static_cast<long>(payload_.items.size());
    for (const auto& item : payload_.items) {
      if (item.kind == ClipboardItem::Kind::file) ++result.files;
    }
    result.failures = failures_;
    result.writeId = writeId;
    Log().info("Clipboard write (prefetch): " + std::to_string(result.count) +
               " items, failures=" + std::to_string(failures_) + ", tempDir=" + folder_.string());
    finish(std::move(result));
  }

  void fail(ClipboardError error) {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
    finish(std::move(error));
  }

  void finish(WriteOutcome outcome) {
    auto done = std::move(done_);
    if (done) done(std::move(outcome));
  }

  ClipboardWritePayload payload_;
  ClipboardOperation operation_;
  std::shared_ptr<ClipboardStore> store_;
  AuthenticatedFileFetcher fetcher_;
  std::function<void(WriteOutcome)> done_;
  std::uint64_t remainingBytes_;
  ClipboardWriter::Limits limits_;

  fs::path folder_;
  std::size_t index_ = 0;
  long failures_ = 0;
  std::vector<fs::path> entries_;
  std::set<fs::path> entryPaths_;
};

}  // namespace

void ClipboardWriter::write(ClipboardWritePayload payload, std::shared_ptr<ClipboardStore> store,
                            net::HttpClient& client, std::function<void(WriteOutcome)> done, Limits limits) {
  if (payload.items.empty()) {
    done(ClipboardError(kDomain, 400, "Empty clipboard payload"));
    return;
  }
  if (payload.items.size() > limits.maxItems) {
    done(ClipboardError(kDomain, 413,
                        "The clipboard takes at most " + std::to_string(limits.maxItems) + " items per write"));
    return;
  }
  const ClipboardOperation operation = payload.operation.value_or(ClipboardOperation::copy);
  auto job = std::make_shared<WriteJob>(std::move(payload), operation, std::move(store), client, std::move(done),
                                        limits);
  job->start();
}

}  // namespace veltrix
