#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace veltrix {

class RunningApp;

// A downloaded copy of a document, alone in a folder of its own.
struct OpenedCopy {
  std::filesystem::path folder;
  std::filesystem::path file;
};

// Deletes the folders of copies that were handed to applications, once the
// application is done with them. The user may have saved work into a copy:
// a copy whose size or modification time changed after it was opened is
// never deleted but moved into the user's Downloads folder first (the home
// folder without one), under a free name, with a warning that says where.
//
// What a copy looked like when it was opened is kept in a hidden file beside
// it, so that the sweep of a later run can tell a changed copy too.
//
// Every method may be called from any thread. Deletions run where the timer
// runs them (mainLoopTimer(): on the blocking threads it was given) or, after
// an application's end, through `blocking`; so do remove() and
// noteOpenedThen(), so that none of them touches the disk on the main thread.
class OpenedCopies {
 public:
  struct Timing {
    // The latest a folder is deleted after its copy was opened.
    std::chrono::milliseconds latest{std::chrono::seconds(1800)};
    // When the launch reported no application.
    std::chrono::milliseconds withoutApp{std::chrono::seconds(300)};
    // A process that ends this soon after the launch was a launcher handing
    // the copy to an application already running, not the application.
    std::chrono::milliseconds launcher{std::chrono::seconds(5)};
  };
  // Runs `work` once, `delay` from now, on some thread.
  using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Where changed copies go; none when there is no such folder.
  using RescueFolder = std::function<std::optional<std::filesystem::path>()>;
  // Runs `work` soon on threads for work that blocks; none runs it on the
  // calling thread.
  using Blocking = std::function<void(std::function<void()> work)>;

  static constexpr const char* kStateFile = ".opened";

  OpenedCopies(Timer timer, Clock clock, RescueFolder rescueFolder, Timing timing, Blocking blocking = {});

  // Over a main-loop timer whose work moves to `blocking`, the steady clock
  // and the user's Downloads folder.
  static std::unique_ptr<OpenedCopies> makeForDesktop(boost::asio::any_io_executor blocking);
  // A timer on the main loop whose work runs on `blocking` (threads for work
  // that blocks, which must outlive every timer set).
  static Timer mainLoopTimer(boost::asio::any_io_executor blocking);
  // The user's Downloads folder, else the home folder.
  static std::optional<std::filesystem::path> downloadsFolder();

  // Records the copy's size and modification time beside it. Call right
  // before the copy is handed to an application.
  static void noteOpened(const OpenedCopy& copy);

  // Deletes the folder when `app` ends, at the latest after Timing::latest.
  // An end within Timing::launcher of this call is a launcher's and leaves
  // only the latest deadline; so does an application without a process of
  // its own (pid 0). Without an application: scheduleDelayedDelete() after
  // Timing::withoutApp.
  void scheduleCleanup(const OpenedCopy& copy, const std::shared_ptr<RunningApp>& app);
  // Deletes the folder after `delay`.
  void scheduleDelayedDelete(const OpenedCopy& copy, std::chrono::milliseconds delay);
  const Timing& timing() const { return timing_; }

  // Deletes the folder now, after moving a changed copy out of it. A copy
  // that cannot be moved keeps its folder. Logs the outcome; `delayed`
  // selects the delayed deletion's lines. Blocks on the disk.
  void finish(const OpenedCopy& copy, bool delayed) const;

  // Moves a changed copy in `folder` out, as finish() does; true when the
  // folder may go (no record, no copy, an unchanged copy, or moved).
  bool rescueIfChanged(const std::filesystem::path& folder) const;

  // Removes the sub-folders of `base` last changed more than `maxAge` ago,
  // in the background, at most once an hour; changed copies in them are
  // moved out first.
  void sweepStale(const std::filesystem::path& base, std::chrono::seconds maxAge);

  // Removes a folder without a word, for a copy that was never opened.
  static void removeQuietly(const std::filesystem::path& folder);
  // removeQuietly() through `blocking`.
  void remove(const std::filesystem::path& folder) const;
  // noteOpened() through `blocking`, then `then` on the main thread.
  void noteOpenedThen(const OpenedCopy& copy, std::function<void()> then) const;

 private:
  static bool rescueChanged(const std::filesystem::path& folder, const RescueFolder& rescueFolder);
  void run(std::function<void()> work) const;

  Timer timer_;
  Clock clock_;
  RescueFolder rescueFolder_;
  Timing timing_;
  Blocking blocking_;
  std::mutex sweepMutex_;
  std::optional<std::chrono::steady_clock::time_point> lastSweep_;
};

}  // namespace veltrix
