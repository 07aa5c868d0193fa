/*
 * Looks after document copies from just before they are opened until their folders are deleted.
 * noteOpened() records size and modification time in a state file; finish() later compares the
 * copy with that record, moves a changed one out and only then deletes the folder. Timers and the
 * end of the application lead to finish(), while sweepStale() applies the same rescue to old
 * folders on its own thread. The delayed work captures `this`, so the object must outlive its
 * timers and the applications it watches; the sweep does not need it.
 */
#include "documents/opened_copies.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "documents/open_request.h"
#include "foundation/desktop_apps.h"
#include "foundation/file_names.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/temp_sweep.h"
#include "foundation/thread_name.h"

namespace veltrix {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The two values that decide whether a copy was changed; the content itself is not compared.
struct FileState {
  std::uintmax_t size = 0;
  std::int64_t mtimeNs = 0;
};

// lstat() does not follow links, so a symbolic link in place of the copy gives none, as a missing
// file or a directory does.
std::optional<FileState> stateOf(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileState{static_cast<std::uintmax_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// "name (n).ext" for n >= 1; the name itself for n = 0.
std::string numberedName(const std::string& name, int n) {
  if (n == 0) return name;
  const std::string_view extension = FileNames::pathExtension(name);
  std::string stem = name;
  std::string suffix;
  // The extension comes without its dot, hence the extra 1: "report.pdf" with n = 2 keeps 10 - 3 -
  // 1 = 6 characters and gives "report (2).pdf". The size check keeps that subtraction from going
  // below zero.
  if (!extension.empty() && extension.size() < name.size()) {
    stem = name.substr(0, name.size() - extension.size() - 1);
    suffix = "." + std::string(extension);
  }
  return stem + " (" + std::to_string(n) + ")" + suffix;
}

// Moves `file` to a name in `folder` that nothing holds yet; never replaces
// a file. The destination, or none.
std::optional<fs::path> moveToFreeName(const fs::path& file, const fs::path& folder) {
  // Tries the plain name, then numbers 1 to 999. RENAME_NOREPLACE makes the check and the move one
  // step, so a file that appears in between is not overwritten.
  const std::string name = file.filename().string();
  for (int n = 0; n < 1000; ++n) {
    const fs::path target = folder / numberedName(name, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    // A rename cannot cross file systems, which is likely when the copy lies in a temporary folder
    // and the target in the home folder. Only that error falls through to copying; others give up.
    if (errno != EXDEV) return std::nullopt;
    std::error_code ec;
    // copy_file refuses an existing target, so a race cannot replace one.
    if (fs::copy_file(file, target, fs::copy_options::none, ec)) {
      // A failed removal is ignored: the work already stands at the target, which is what the
      // caller needs to know.
      fs::remove(file, ec);
      return target;
    }
    if (ec == std::errc::file_exists) continue;
    return std::nullopt;
  }
  return std::nullopt;
}

// A folder that is already gone is passed over silently, since several triggers may aim at the
// same one. A failure is an error for a direct deletion but only a verbose line for a delayed one.
void deleteFolder(const fs::path& folder, bool delayed) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return;
  fs::remove_all(folder, ec);
  if (!ec) {
    Log().info((delayed ? "Deleted (delayed) temporary file: " : "Deleted temporary file: ") + folder.string());
  } else if (delayed) {
    Log().verbose("Delayed delete skipped for " + folder.string() + ": " + ec.message());
  } else {
    Log().error("Failed to delete temporary file: " + folder.string() + ". Error: " + ec.message());
  }
}

}  // namespace

OpenedCopies::OpenedCopies(Timer timer, Clock clock, RescueFolder rescueFolder, Timing timing, Blocking blocking)
    : timer_(std::move(timer)),
      clock_(std::move(clock)),
      rescueFolder_(std::move(rescueFolder)),
      timing_(timing),
      blocking_(std::move(blocking)) {}

void OpenedCopies::run(std::function<void()> work) const {
  if (blocking_) {
    blocking_(std::move(work));
  } else {
    work();
  }
}

void OpenedCopies::remove(const fs::path& folder) const {
  run([folder] { removeQuietly(folder); });
}

// The record is written before `then` is posted, so whatever `then` starts is measured against the
// state before it. `then` runs even when there was no regular file to record.
void OpenedCopies::noteOpenedThen(const OpenedCopy& copy, std::function<void()> then) const {
  run([copy, then = std::move(then)] {
    noteOpened(copy);
    runOnMain(then);
  });
}

OpenedCopies::Timer OpenedCopies::mainLoopTimer(boost::asio::any_io_executor blocking) {
  struct Job {
    boost::asio::any_io_executor where;
    std::function<void()> work;
  };
  return [blocking](std::chrono::milliseconds delay, std::function<void()> work) {
    auto* job = new Job{blocking, std::move(work)};
    // The source owns the job and frees it through the destroy function, whether it fired or was
    // removed early. The callback only posts, which keeps disk work off the main loop.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          auto* due = static_cast<Job*>(data);
          boost::asio::post(due->where, std::move(due->work));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  };
}

std::unique_ptr<OpenedCopies> OpenedCopies::makeForDesktop(boost::asio::any_io_executor blocking) {
  auto onThreads = [blocking](std::function<void()> work) { boost::asio::post(blocking, std::move(work)); };
  return std::make_unique<OpenedCopies>(mainLoopTimer(blocking), [] { return std::chrono::steady_clock::now(); },
                                        &OpenedCopies::downloadsFolder, Timing{}, std::move(onThreads));
}

std::optional<fs::path> OpenedCopies::downloadsFolder() {
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    std::error_code ec;
    // The configured folder may no longer exist, so it is checked before use and the home folder
    // stands in.
    if (fs::is_directory(downloads, ec)) return fs::path(downloads);
  }
  if (const char* home = g_get_home_dir()) return fs::path(home);
  return std::nullopt;
}

void OpenedCopies::noteOpened(const OpenedCopy& copy) {
  const auto state = stateOf(copy.file);
  if (!state) return;
  const json record = {{"name", copy.file.filename().string()}, {"size", state->size}, {"mtime", state->mtimeNs}};
  std::ofstream out(copy.folder / kStateFile, std::ios::binary | std::ios::trunc);
  // The replace handler keeps dump() from throwing on a name that is not valid UTF-8.
  out << record.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool OpenedCopies::rescueIfChanged(const fs::path& folder) const { return rescueChanged(folder, rescueFolder_); }

// Static and given its rescue folder as an argument, so that the sweep thread can call it without
// an OpenedCopies object. False means exactly one thing: a changed copy is still in the folder,
// which must then be kept.
bool OpenedCopies::rescueChanged(const fs::path& folder, const RescueFolder& rescueFolder) {
  std::ifstream in(folder / kStateFile, std::ios::binary);
  if (!in) return true;
  std::ostringstream text;
  text << in.rdbuf();
  const json record = json::parse(text.str(), nullptr, false);
  if (!record.is_object() || !record.contains("name") || !record["name"].is_string()) return true;
  const std::string name = record["name"].get<std::string>();
  // The name is used as a path below. One such as "../x" comes back from safeFileName() as
  // "Document", differs, and is not followed out of the folder.
  if (name != OpenRequest::safeFileName(name)) return true;
  const fs::path file = folder / name;
  const auto now = stateOf(file);
  if (!now) return true;
  const bool unchanged = record.value("size", std::uintmax_t{0}) == now->size &&
                         record.value("mtime", std::int64_t{0}) == now->mtimeNs;
  if (unchanged) return true;
  const auto target = rescueFolder ? rescueFolder() : std::nullopt;
  const auto moved = target ? moveToFreeName(file, *target) : std::nullopt;
  if (!moved) {
    Log().error("A changed copy could not be moved out and is kept: " + file.string());
    return false;
  }
  Log().warning("The copy " + name + " was changed after it was opened; moved to " + moved->string());
  return true;
}

// The rescue must come first, as the deletion takes everything in the folder.
void OpenedCopies::finish(const OpenedCopy& copy, bool delayed) const {
  if (!rescueIfChanged(copy.folder)) return;
  deleteFolder(copy.folder, delayed);
}

void OpenedCopies::scheduleDelayedDelete(const OpenedCopy& copy, std::chrono::milliseconds delay) {
  timer_(delay, [this, copy] { finish(copy, true); });
}

void OpenedCopies::scheduleCleanup(const OpenedCopy& copy, const std::shared_ptr<RunningApp>& app) {
  if (!app) {
    scheduleDelayedDelete(copy, timing_.withoutApp);
    return;
  }
  // The first of the deletions runs; the others find it done.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The deadline and the application's end may arrive on different threads; the atomic exchange
  // lets one through. The flag is set before finish() runs, so a copy that could not be moved is
  // not tried again by the other trigger.
  auto once = [this, copy, done] {
    if (!done->exchange(true)) finish(copy, false);
  };
  // Set before the process is looked at, so the deadline holds even when no end is ever reported.
  timer_(timing_.latest, once);
  if (app->pid() <= 0) return;
  const auto launched = clock_();
  // The end is reported on the main thread: the deletion goes elsewhere.
  app->onTerminated([this, once, launched] {
    // With the default 5 seconds, an end after 3 seconds is ignored and the 30-minute deadline
    // remains; an end after 40 seconds deletes at once.
    if (clock_() - launched < timing_.launcher) return;
    run(once);
  });
}

void OpenedCopies::removeQuietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void OpenedCopies::sweepStale(const fs::path& base, std::chrono::seconds maxAge) {
  {
    // The time is stored under the lock before the thread starts, so of several simultaneous
    // callers one sweeps. The interval is shared by all base folders passed to this object.
    std::lock_guard lock(sweepMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (lastSweep_ && now - *lastSweep_ < TempSweep::kInterval) return;
    lastSweep_ = now;
  }
  // File times follow the system clock, so the cutoff does too; the interval above uses the steady
  // clock, which clock changes do not move.
  const auto cutoff = std::chrono::system_clock::now() - maxAge;
  // The sweep holds what it uses itself: it may outlive this object.
  startNamedThread("open-sweep", [base, cutoff, rescueFolder = rescueFolder_] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      std::error_code entryError;
      // Links are skipped so that the rescue does not reach into folders elsewhere.
      if (!entry.is_directory(entryError) || entry.is_symlink(entryError)) continue;
      const auto changed = fs::last_write_time(entry.path(), entryError);
      if (entryError) continue;
      const auto changedAt = std::chrono::file_clock::to_sys(changed);
      // A changed copy that cannot be moved keeps its folder: the sweep
      // below would take it, so the folder is touched to look fresh.
      if (changedAt < cutoff && !rescueChanged(entry.path(), rescueFolder)) {
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now(), entryError);
      }
    }
    TempSweep::sweep(base, "", cutoff);
  }).detach();
}

}  // namespace veltrix
