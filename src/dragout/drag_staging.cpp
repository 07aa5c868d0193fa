/*
 * Makes a drag's folder with a numbered subfolder per file, starts the downloads and counts the
 * files off until none is pending. start() leads to begin(), which runs makeFiles() on the
 * blocking executor, or inline without one. Its result comes back to begun() on the main thread,
 * and a download's end is posted there to finished(). The pending count and the per-file flags are
 * changed only in that main-thread half; the disk job learns of a cancellation through the atomic
 * stop_. The destructor removes the folder once the last holder has let go.
 */
#include "dragout/drag_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <boost/asio/post.hpp>

#include "dragout/growing_file.h"
#include "foundation/file_names.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/temp_sweep.h"
#include "net/http_client.h"

namespace veltrix::dragout {

namespace fs = std::filesystem;

namespace {

constexpr double kStaleAfterSeconds = 24 * 3600;

}  // namespace

std::shared_ptr<DragStaging> DragStaging::start(std::vector<ClipboardItem> files,
                                                std::map<std::string, std::string> tokensByAddress,
                                                Options options) {
  std::shared_ptr<DragStaging> staging(
      new DragStaging(std::move(files), std::move(tokensByAddress), std::move(options)));
  // Kept out of the constructor because begin() and makeFiles() call shared_from_this(), which
  // throws until a shared_ptr owns the object.
  staging->begin();
  return staging;
}

// options.client must not be null: it is dereferenced here for the fetcher.
DragStaging::DragStaging(std::vector<ClipboardItem> files, std::map<std::string, std::string> tokens,
                         Options options)
    : fetcher_(std::move(tokens), *options.client), options_(std::move(options)) {
  for (auto& item : files) {
    // A negative size becomes 0, which GrowingFile takes as "no size given". Cast directly, -1
    // would turn into 18446744073709551615.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(item.size, 0));
    files_.push_back(File{std::move(item), {}, false, false, nullptr,
                          options_.streams ? std::make_shared<GrowingFile>(size) : nullptr});
  }
}

DragStaging::~DragStaging() {
  // Our own descriptors do not count as a reader's.
  for (auto& file : files_) file.growing.reset();
  if (folder_.empty()) return;
  // The job captures copies of the folder and the flag, not `this`, since on the blocking threads
  // it may run after the object is gone.
  auto remove = [folder = folder_, keep = keepWhileOpen_] {
    if (keep && anyFileOpenUnder(folder)) {
      Log().info("DragOutService: leaving " + folder.string() + " to the sweep: a file in it is still open");
      return;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) Log().warning("DragOutService: could not remove " + folder.string() + ": " + ec.message());
  };
  // Both the scan of /proc and the recursive removal touch the disk or kernel tables, so they are
  // posted when there is an executor to take them.
  if (options_.blocking) {
    boost::asio::post(options_.blocking, std::move(remove));
  } else {
    remove();
  }
}

std::string DragStaging::stagedName(const std::string& itemName) {
  std::string name = FileNames::nameOnly(itemName);
  // "." and ".." would name the item's folder or its parent instead of a file inside it.
  if (name.empty() || name == "." || name == "..") return "file.bin";
  return name;
}

void DragStaging::begin() {
  // The count must be complete before any work starts, because finished() counts down from it, in
  // the inline case before begin() returns. With no files it stays 0, so settled() is true at once
  // and the `settled` callback is not called.
  pending_ = files_.size();
  if (!options_.blocking) {
    begun(makeFiles());
    return;
  }
  // One hop there for the whole drag, one back with every file's start.
  boost::asio::post(options_.blocking, [self = shared_from_this()]() mutable {
    auto result = self->makeFiles();
    // The staging goes back whole, so that its last holder lets it go there.
    postToMain([self = std::move(self), result = std::move(result)] { self->begun(result); });
  });
}

// Fills vectors that run parallel to files_. An empty outer optional in `ended` means the file did
// not end here; an engaged one holds the outcome, with an empty inner optional for success.
DragStaging::Begun DragStaging::makeFiles() {
  Begun result;
  result.paths.resize(files_.size());
  result.transfers.resize(files_.size());
  result.ended.resize(files_.size());
  auto failAll = [&](const ClipboardError& error) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // Readers waiting on a stream are told here; otherwise they would wait for a download that
      // never starts. result.folder stays empty on this path, so the destructor has nothing to
      // remove.
      if (files_[i].growing) files_[i].growing->failed();
      result.ended[i] = error;
    }
    return result;
  };
  const auto parent = options_.findParent ? options_.findParent() : options_.parent;
  if (!parent) return failAll(ClipboardError("FileSystem", ENOENT, "No temporary folder for the drag's files"));
  if (options_.sweep) options_.sweep->request(*parent, kFolderPrefix, kStaleAfterSeconds);
  const fs::path folder = *parent / (std::string(kFolderPrefix) + newUpperCaseUuid());
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) {
    // create_directory() returns false without an error when the folder already exists. That
    // counts as a failure too, so a folder made by somebody else is not used.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    Log().error("DragOutService: cannot create " + folder.string() + ": " + ec.message());
    return failAll(ClipboardError("FileSystem", ec.value(), "Cannot create " + folder.string()));
  }
  fs::permissions(folder, fs::perms::owner_all, ec);
  result.folder = folder;
  // Captured by each download's callback, which keeps the staging and its folder alive until that
  // download has reported.
  auto self = shared_from_this();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const File& file = files_[i];
    // Two items both named "a.txt" become <folder>/0/a.txt and <folder>/1/a.txt.
    const fs::path path = folder / std::to_string(i) / stagedName(file.item.name);
    result.paths[i] = path;
    // cancel() may run on the main thread while this loop is still going. Files not yet reached
    // end here as cancelled; transfers already started are cancelled in begun().
    if (stop_->load()) {
      if (file.growing) file.growing->failed();
      result.ended[i] = ClipboardError("FileSystem", ECANCELED, "Cancelled before it started");
      continue;
    }
    if (!file.item.downloadUrl) {
      fs::create_directories(path.parent_path(), ec);
      // O_EXCL and O_NOFOLLOW make the open fail when anything, a symbolic link included, already
      // has this name.
      const int fd = ec ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      // errno is read right after open(), before later calls can overwrite it.
      const int error = fd >= 0 ? 0 : (ec ? ec.value() : errno);
      if (fd >= 0) close(fd);
      if (file.growing && fd >= 0) file.growing->arrived(path);
      if (file.growing && fd < 0) file.growing->failed();
      // The conditional has the type optional<ClipboardError>, so success stores an engaged outer
      // optional around an empty inner one, and begun() counts the file as arrived. Assigning a
      // bare std::nullopt would clear the outer optional, and the file would never be counted off.
      result.ended[i] = fd >= 0 ? std::nullopt
                                : std::optional<ClipboardError>(
                                      ClipboardError("FileSystem", error, "Cannot create " + path.string()));
      continue;
    }
    result.transfers[i] = fetcher_.download(
        *file.item.downloadUrl, file.item.address, AuthenticatedFileFetcher::parseISO(file.item.modified), path,
        [self, i, growing = file.growing, path](std::optional<ClipboardError> error) {
          // Readers hear of the end at once, not after a turn of the main loop.
          if (growing && error) growing->failed();
          if (growing && !error) growing->arrived(path);
          // The end may come back before the start's report does.
          postToMain([self, i, path, error = std::move(error)] {
            // begun() may not have filled in the path yet, and finished() logs its file name.
            self->files_[i].path = path;
            self->finished(i, error);
          });
        },
        options_.maxFileBytes,
        file.growing ? AuthenticatedFileFetcher::Watch{
                           [growing = file.growing](const fs::path& partial, std::optional<std::uint64_t> length) {
                             growing->started(partial, length);
                           },
                           [growing = file.growing](std::uint64_t written) { growing->written(written); }}
                     : AuthenticatedFileFetcher::Watch{});
  }
  return result;
}

void DragStaging::begun(Begun result) {
  folder_ = result.folder;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    File& file = files_[i];
    file.path = result.paths[i];
    if (result.ended[i]) {
      // The dereference strips the outer optional, leaving the error, or none for success.
      finished(i, *result.ended[i]);
      continue;
    }
    // A download that already ended (or never started) reported on its own.
    if (!result.transfers[i] || file.arrived || file.failed) continue;
    file.transfer = std::move(result.transfers[i]);
    // A cancel() that came before this point found no transfer stored for the file, so the request
    // is carried out now.
    if (cancelled_) file.transfer->cancel();
  }
}

// Runs on the main thread, once per file: from begun() for a file that ended in the disk job, or
// from the download's posted callback.
void DragStaging::finished(std::size_t index, const std::optional<ClipboardError>& error) {
  File& file = files_[index];
  file.transfer.reset();
  if (error) {
    ++failures_;
    file.failed = true;
    if (!cancelled_) Log().error("DragOutService: download failed for " + file.item.name + ": " + error->description());
  } else {
    file.arrived = true;
    Log().info("DragOutService: delivered " + file.path.filename().string());
  }
  // The first test keeps the unsigned count from wrapping below 0. With three files, the third
  // call brings it from 1 to 0 and reports the drag as settled.
  if (pending_ > 0 && --pending_ == 0 && options_.settled) options_.settled();
}

void DragStaging::cancel() {
  if (cancelled_ || settled()) return;
  // Set before the transfers are cancelled, so that finished() leaves their failures out of the
  // error log. pending_ is not touched here: cancelled files are still counted off one by one in
  // finished().
  cancelled_ = true;
  stop_->store(true);
  Log().info("DragOutService: cancelling " + std::to_string(pending_) + " download(s)");
  for (auto& file : files_) {
    if (file.transfer) file.transfer->cancel();
  }
}

std::vector<DragStaging::Stream> DragStaging::streams() const {
  std::vector<Stream> out;
  for (const auto& file : files_) {
    if (file.growing) out.push_back({stagedName(file.item.name), file.growing});
  }
  return out;
}

std::vector<fs::path> DragStaging::expected() const {
  std::vector<fs::path> paths;
  for (const auto& file : files_) {
    // A path is empty until the disk job or the file's own download has reported to the main
    // thread, so a call made before that leaves the file out.
    if (!file.failed && !file.path.empty()) paths.push_back(file.path);
  }
  return paths;
}

bool anyFileOpenUnder(const fs::path& folder) {
  // The trailing slash keeps "/tmp/drag-A" from matching a file under "/tmp/drag-AB".
  const std::string prefix = folder.string() + "/";
  DIR* processes = opendir("/proc");
  // Without a readable /proc the answer is "not open", and the destructor then removes the folder.
  if (processes == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* process = readdir(processes);
    if (process == nullptr) break;
    // Only the entries that begin with a digit are processes.
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const std::string fdFolder = std::string("/proc/") + process->d_name + "/fd";
    // Another user's processes, and those that ended meanwhile, cannot be
    // listed.
    DIR* fds = opendir(fdFolder.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[4096];
      const std::string link = fdFolder + "/" + fd->d_name;
      const ssize_t size = readlink(link.c_str(), target, sizeof target);
      // readlink() adds no terminating null and cuts long targets silently, so a result that fills
      // the whole buffer is skipped as possibly cut.
      if (size > 0 && static_cast<std::size_t>(size) < sizeof target &&
          std::string_view(target, static_cast<std::size_t>(size)).starts_with(prefix)) {
        found = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(processes);
  return found;
}

std::vector<fs::path> DragStaging::arrived() const {
  std::vector<fs::path> paths;
  for (const auto& file : files_) {
    if (file.arrived) paths.push_back(file.path);
  }
  return paths;
}

}  // namespace veltrix::dragout
