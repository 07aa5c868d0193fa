/*
 * Turns grants into files: issue() queues a grant, the first write() opens a DownloadOp for it,
 * later chunks go to the same op, and notify() or abandon() ends it. These calls post a task that
 * takes mutex_ and runs the matching "Locked" method, which finds its grant by page and path key.
 * Answers leave through deliver() after the lock is released. Completed save-as saves go into a
 * separate list under completedMutex_, so completedSave() can answer without waiting for file
 * work.
 */
#include "documents/save_grants.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string_view>

#include <glib.h>

#include <boost/asio/post.hpp>

#include "foundation/log.h"
#include "foundation/main_thread.h"

namespace veltrix {
namespace {

bool endsWithoutFile(const std::string& status) {
  return status == "cancel" || status == "canceled" || status == "failed";
}

}  // namespace

SaveGrants::SaveGrants(Deliver deliver, boost::asio::any_io_executor blocking, std::filesystem::path recordsFolder)
    : deliver_(std::move(deliver)) {
  // Exactly one of strand_ and worker_ is set here and stays set; post() and sync() choose between
  // them by testing strand_.
  if (blocking) {
    strand_.emplace(boost::asio::make_strand(std::move(blocking)));
  } else {
    worker_ = std::make_unique<SerialQueue>("com.veltrix.documents.saves");
  }
  if (!recordsFolder.empty()) {
    records_.emplace(std::move(recordsFolder));
    // Before any save of this process; records of saves still under way in
    // another process are locked by it and stay.
    post([this] {
      std::lock_guard lock(mutex_);
      records_->sweep();
    });
  }
}

SaveGrants::~SaveGrants() {
  // Queued tasks hold a plain `this`, so they must have run before the members go. With a strand,
  // this wait ends only once the executor has run them, so its threads must still be running at
  // this point.
  sync();
  std::lock_guard lock(mutex_);
  grants_.clear();  // each op deletes its unfinished file
}

void SaveGrants::post(std::function<void()> task) {
  if (strand_) {
    boost::asio::post(*strand_, std::move(task));
  } else {
    worker_->post(std::move(task));
  }
}

void SaveGrants::sync() {
  if (!strand_) {
    worker_->sync();
    return;
  }
  // The strand runs its tasks in order, so when this marker runs, the ones posted earlier are
  // done. Called from a task on the strand itself, the wait would never end.
  std::promise<void> ran;
  auto done = ran.get_future();
  boost::asio::post(*strand_, [&ran] { ran.set_value(); });
  done.wait();
}

// Works on the text alone and does not look at the disk, so symbolic links are not resolved.
// "/home//u/./a/../b.txt" leaves the parts home, u and b.txt, and gives "/home/u/b.txt"; a ".." at
// the root is dropped, so "/../x" gives "/x". Composing makes "e" plus a combining accent equal to
// the single accented letter. The key serves for comparison; files are opened by the path as it
// was granted.
std::optional<std::string> SaveGrants::pathKey(const std::string& path) const {
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string standard = parts.empty() ? "/" : "";
  for (const std::string_view part : parts) {
    standard.append("/").append(part);
  }
  g_autofree char* composed = g_utf8_normalize(standard.c_str(), static_cast<gssize>(standard.size()), G_NORMALIZE_NFC);
  if (composed == nullptr) {
    return std::nullopt;  // not UTF-8
  }
  return std::string(composed);
}

void SaveGrants::issue(Page page, const std::string& path, SaveKind kind) {
  auto key = pathKey(path);
  if (!key) {
    Log().warning("No save grant for " + path + ": not a full path");
    return;
  }
  post([this, page, key = std::move(*key), path, kind] {
    std::lock_guard lock(mutex_);
    issueLocked(page, key, path, kind);
  });
}

void SaveGrants::write(Page page, std::string path, std::string content, std::function<void(bool)> done) {
  post([this, page, path = std::move(path), content = std::move(content), done = std::move(done)]() mutable {
    bool written = false;
    {
      std::lock_guard lock(mutex_);
      written = writeLocked(page, path, content);
    }
    content = std::string();  // a chunk can be large; free it before the answer travels
    deliver(std::move(done), written);
  });
}

void SaveGrants::notify(Page page, std::string path, std::string status,
                        std::function<void(std::optional<bool>)> done) {
  post([this, page, path = std::move(path), status = std::move(status), done = std::move(done)]() mutable {
    std::optional<bool> outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = notifyLocked(page, path, status);
    }
    deliver(std::move(done), outcome);
  });
}

void SaveGrants::abandon(Page page, std::function<void(std::vector<std::string>)> done) {
  post([this, page, done = std::move(done)]() mutable {
    std::vector<std::string> paths;
    {
      std::lock_guard lock(mutex_);
      paths = abandonLocked(page);
    }
    deliver(std::move(done), std::move(paths));
  });
}

std::optional<std::string> SaveGrants::completedSave(const std::string& path) const {
  const auto key = pathKey(path);
  if (!key) {
    return std::nullopt;
  }
  std::lock_guard lock(completedMutex_);
  for (auto it = completed_.rbegin(); it != completed_.rend(); ++it) {
    if (it->first == *key) {
      return it->second;
    }
  }
  return std::nullopt;
}

void SaveGrants::issueLocked(Page page, const std::string& key, const std::string& path, SaveKind kind) {
  // Removing a grant destroys its op, which deletes its temporary file.
  std::erase_if(grants_, [&](const Grant& grant) { return grant.key == key; });
  grants_.push_back(Grant{page, key, path, kind, nullptr});
  const auto held = std::count_if(grants_.begin(), grants_.end(), [&](const Grant& g) { return g.page == page; });
  // Counts the grant just added. When a page holding 32 grants gets a 33rd, its oldest grant
  // without an open op is dropped, never the new one. If the other 32 all have ops, none is
  // dropped and the page goes over the limit, because a running write is not cut off.
  if (static_cast<std::size_t>(held) > kMaxGrantsPerPage) {
    const auto newest = grants_.end() - 1;
    const auto idle = std::find_if(grants_.begin(), newest, [&](const Grant& g) { return g.page == page && !g.op; });
    if (idle != newest) {
      grants_.erase(idle);
    }
  }
}

// At most one grant can match, since issueLocked() keeps keys unique across pages. The pointer
// leads into grants_ and is good only until that vector next changes.
SaveGrants::Grant* SaveGrants::find(Page page, const std::string& path) {
  const auto key = pathKey(path);
  if (!key) {
    return nullptr;
  }
  for (Grant& grant : grants_) {
    if (grant.page == page && grant.key == *key) {
      return &grant;
    }
  }
  return nullptr;
}

bool SaveGrants::writeLocked(Page page, const std::string& path, const std::string& content) {
  Grant* grant = find(page, path);
  if (grant == nullptr) {
    Log().warning("writeFile refused: no save grant for " + path);
    return false;
  }
  if (grant->refused) {
    return false;
  }
  // The temporary file is made with the first chunk, so a null op on a grant that is not refused
  // means that nothing has been streamed yet.
  if (!grant->op) {
    auto op = std::make_unique<DownloadOp>(grant->path, records_ ? &*records_ : nullptr);
    if (!op->isOK()) {
      refuse(*grant);
      return false;
    }
    grant->op = std::move(op);
  }
  if (!grant->op->write(content)) {
    refuse(*grant);
    return false;
  }
  return true;
}

void SaveGrants::refuse(Grant& grant) {
  // The page may go on sending chunks; none of them can make the file whole
  // again, and the space of what was written is given back at once.
  grant.refused = true;
  grant.op.reset();
  Log().warning("Save of " + grant.path + " cannot complete: a chunk of it was refused");
}

// "complete" ends the grant even when the answer is false, as it is for a refused grant or a
// staged one that got no chunk. A status that is neither "complete" nor one of the ending words
// returns early and leaves the grant and its op untouched.
std::optional<bool> SaveGrants::notifyLocked(Page page, const std::string& path, const std::string& status) {
  Grant* grant = find(page, path);
  if (grant == nullptr) {
    Log().warning("notifyDownloadProgress ignored: no save grant for " + path);
    return std::nullopt;
  }
  bool result = false;
  if (status == "complete") {
    if (grant->refused) {
      Log().error("Save of " + grant->path + " not completed: a chunk of it was refused; the file there is left as it was");
    } else if (grant->op) {
      result = grant->op->complete();
    } else if (grant->kind == SaveKind::saveAs) {
      // Nothing was streamed: the chosen file is saved empty. Existing
      // permission bits stay; a new file is never executable.
      const int fd = ::open(grant->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      result = fd >= 0;
      if (fd >= 0) {
        ::close(fd);
      }
    }
    if (result && grant->kind == SaveKind::saveAs) {
      recordCompleted(grant->key, grant->path);
    }
  } else if (!endsWithoutFile(status)) {
    return std::nullopt;
  }
  // Erases by address, which also destroys the op. `grant` dangles afterwards, so the result and
  // the completed entry are taken before this.
  std::erase_if(grants_, [&](const Grant& g) { return &g == grant; });
  return result;
}

std::vector<std::string> SaveGrants::abandonLocked(Page page) {
  std::vector<std::string> paths;
  for (Grant& grant : grants_) {
    if (grant.page != page) {
      continue;
    }
    if (grant.op) {
      grant.op->cancel();
      Log().warning("Save of " + grant.path + " abandoned: its page went away");
    }
    paths.push_back(grant.path);
  }
  std::erase_if(grants_, [&](const Grant& g) { return g.page == page; });
  return paths;
}

void SaveGrants::recordCompleted(const std::string& key, const std::string& path) {
  std::lock_guard lock(completedMutex_);
  // Dropping the old entry first moves a repeated save to the newest end and keeps one entry per
  // key. The 65th distinct key pushes out the oldest.
  std::erase_if(completed_, [&](const auto& entry) { return entry.first == key; });
  completed_.emplace_back(key, path);
  while (completed_.size() > kMaxCompleted) {
    completed_.pop_front();
  }
}

}  // namespace veltrix
