/*
 * Keeps the table of clipboard writes awaiting completion and reports clipboard changes made by
 * others. A write is registered with the change count it will cause, then completed, which takes
 * it out of the table and announces a copy. A change notification leads to checkForChange, which
 * compares counts and queues a main-thread step that reads the content and emits its origin. The
 * mutex covers only the shared table, count and flags, and is released before any call to the
 * clipboard or the event channel.
 */
#include "clipboard/clipboard_store.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "clipboard/clipboard_reader.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/temp_sweep.h"

namespace veltrix {
namespace {

constexpr double kStaleAfterSeconds = 86400;

}  // namespace

// Members are initialised in declaration order, so clipboard_ must stay declared above the count,
// whose initialiser calls through it.
ClipboardStore::ClipboardStore(std::shared_ptr<Clipboard> clipboard, Options options)
    : clipboard_(std::move(clipboard)),
      options_(std::move(options)),
      // Content found when the store is made counts as seen: it is never reported.
      lastObservedChangeCount_(clipboard_->changeCount()) {}

ClipboardStore::~ClipboardStore() {
  // Steps already queued on the main thread check this flag before they touch the store.
  alive_->store(false);
  if (listener_) clipboard_->removeChangeListener(*listener_);
}

std::string ClipboardStore::registerWrite(ClipboardOperation operation, std::vector<ClipboardItem> items,
                                          std::uint64_t changeCount) {
  std::string id = newUpperCaseUuid();
  registerWrite(id, operation, std::move(items), changeCount);
  return id;
}

void ClipboardStore::registerWrite(std::string writeId, ClipboardOperation operation,
                                   std::vector<ClipboardItem> items, std::uint64_t changeCount) {
  std::lock_guard lock(mutex_);
  // The key is copied first because the next line moves writeId away.
  const std::string key = writeId;
  pendingWrites_[key] = PendingWrite{std::move(writeId), operation, std::move(items)};
  // Must happen before the clipboard is written: with the count at 7 the writer registers 8, and
  // the notification that then shows 8 is ignored.
  lastObservedChangeCount_ = changeCount;
}

void ClipboardStore::recordPrefetchCompleted(const std::string& writeId) {
  PendingWrite write;
  {
    // Taking the entry out under the lock lets the event be built without it, and makes a second
    // call with the same id do nothing.
    std::lock_guard lock(mutex_);
    auto it = pendingWrites_.find(writeId);
    if (it == pendingWrites_.end()) return;
    write = std::move(it->second);
    pendingWrites_.erase(it);
  }
  if (write.operation == ClipboardOperation::cut) {
    Log().info(
        "ClipboardStore: paste:completed suppressed for cut (no receiver-completion signal on macOS; source kept in "
        "place to avoid premature deletion) \u2014 writeId=" +
        writeId);
    return;
  }
  if (options_.emit) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : write.items) items.push_back(itemDict(item));
    options_.emit("paste:completed", {{"operation", "copy"}, {"items", std::move(items)}});
  }
  Log().info("ClipboardStore: paste:completed [prefetch] (writeId=" + writeId + ")");
}

void ClipboardStore::runBlocking(std::function<void()> work) const {
  if (options_.blocking) {
    boost::asio::post(options_.blocking, std::move(work));
    return;
  }
  // Nothing joins this thread, so `work` must own all it uses. An exception leaving a thread
  // function would end the process, hence the catch.
  std::thread([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      Log().error(std::string("ClipboardStore: file work failed: ") + error.what());
    }
  }).detach();
}

nlohmann::json ClipboardStore::itemDict(const ClipboardItem& item) { return item.toJson(); }

std::filesystem::path ClipboardStore::newTempDir() {
  auto parent = options_.tempFolder ? options_.tempFolder() : std::nullopt;
  if (!parent) throw ClipboardError("FileSystem", ENOENT, "No temporary folder for the clipboard's files");
  if (options_.sweep) options_.sweep->request(*parent, kTempPrefix, kStaleAfterSeconds);
  const auto folder = *parent / (std::string(kTempPrefix) + newUpperCaseUuid());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw ClipboardError("FileSystem", ec.value(), "Cannot create " + folder.string() + ": " + ec.message());
  return folder;
}

void ClipboardStore::startChangeObserver() {
  {
    // The lock ends before the listener is added, since checkForChange() takes the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (changeObserverStarted_) return;
    changeObserverStarted_ = true;
  }
  // The listener dies with the store: the destructor removes it.
  listener_ = clipboard_->addChangeListener([this] { checkForChange(); });
}

void ClipboardStore::checkForChange() {
  const std::uint64_t count = clipboard_->changeCount();
  {
    std::lock_guard lock(mutex_);
    if (count == lastObservedChangeCount_) return;
    // Stored before the queued check: if the count goes from 7 to 8 and 9 before the step runs, 9
    // is seen and one report covers both.
    lastObservedChangeCount_ = count;
    if (reportQueued_) return;
    reportQueued_ = true;
  }
  // Not inside the clipboard's notification, and the content is looked at as
  // it is when this step runs, not as it was when the count moved.
  postToMain([this, alive = alive_] {
    if (!alive->load()) return;
    {
      std::lock_guard lock(mutex_);
      // Cleared before the read starts, so a change during the read queues a new report.
      reportQueued_ = false;
    }
    reportChange();
  });
}

void ClipboardStore::reportChange() {
  // Captures copies instead of `this`, because the read may finish after the store is gone.
  ClipboardReader::readContent(clipboard_, true, [emit = options_.emit, alive = alive_](ClipboardContent content) {
    if (!alive->load() || !emit) return;
    emit("clipboard:changed", {{"origin", ClipboardReader::origin(content)}});
  });
}

}  // namespace veltrix
