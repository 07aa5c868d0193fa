/*
 * Keeps, under one mutex, a list of grants that let a page write a local file, and carries out
 * those writes. A grant begins with issue(); the first write() opens a temporary file next to the
 * target, and later chunks are appended to it. notify() ends the grant by renaming or deleting
 * that file, and abandon() drops whatever a page still holds. An Op does not clean up after
 * itself, so an open one must pass through cancelOp() or completeOp() before its grant is erased.
 */
#include "pagecmd/save_ledger_stand_in.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <glib.h>

#include "foundation/log.h"
#include "server/crypto_base64.h"

namespace veltrix {
namespace {

bool isFinal(const std::string& status) { return status == "cancel" || status == "canceled" || status == "failed"; }

std::string upperUuid() {
  g_autofree char* uuid = g_uuid_string_random();
  g_autofree char* upper = g_ascii_strup(uuid, -1);
  return upper;
}

// The kernel may take fewer bytes than offered: if it takes 6 of 10, the next turn offers the 4
// from offset 6. An interrupted call is repeated, and a result of 0 counts as failure so that the
// loop cannot spin.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SaveLedger& sharedSaveLedger() {
  static StandInSaveLedger* ledger = new StandInSaveLedger();  // lives for the process
  return *ledger;
}

StandInSaveLedger::~StandInSaveLedger() {
  for (Grant& grant : grants_) {
    if (grant.op) {
      cancelOp(*grant.op);
    }
  }
}

// Works on the text alone and consults nothing on disk. "/a//b/./../c" collects a and b, drops b
// at "..", adds c and gives "/a/c"; a ".." at the root is ignored, so "/.." gives "/". The parts
// are views into the caller's string.
std::optional<std::string> StandInSaveLedger::pathKey(const std::string& path) const {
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
  std::string standard;
  for (const std::string_view part : parts) {
    standard += '/';
    standard += part;
  }
  if (standard.empty()) {
    standard = "/";
  }
  g_autofree char* composed = g_utf8_normalize(standard.c_str(), static_cast<gssize>(standard.size()), G_NORMALIZE_NFC);
  if (composed == nullptr) {
    return std::nullopt;  // not UTF-8
  }
  return std::string(composed);
}

// The caller must hold the mutex, and the pointer is good only until grants_ changes.
StandInSaveLedger::Grant* StandInSaveLedger::find(Page page, const std::string& path) {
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

void StandInSaveLedger::issue(Page page, const std::string& path, SaveKind kind) {
  const auto key = pathKey(path);
  if (!key) {
    Log().warning("No save grant for " + path + ": not a full path");
    return;
  }
  std::lock_guard lock(mutex_);
  // Grants of other pages for this key go too, so a file has at most one grant and one writer.
  std::erase_if(grants_, [&](Grant& grant) {
    if (grant.key != *key) {
      return false;
    }
    if (grant.op) {
      cancelOp(*grant.op);
    }
    return true;
  });
  // The path is kept as it was given, for opening and renaming the file; the key serves only for
  // comparison.
  grants_.push_back(Grant{page, *key, path, kind, std::nullopt});
  const auto held = std::count_if(grants_.begin(), grants_.end(), [&](const Grant& g) { return g.page == page; });
  if (static_cast<std::size_t>(held) > kMaxGrantsPerPage) {
    // The new grant stands last and is left out of the search. With 32 idle grants before it the
    // count is 33 and the oldest idle one goes; if all the others have writes in flight, none is
    // dropped and the limit is exceeded.
    const auto idle = std::find_if(grants_.begin(), grants_.end() - 1,
                                   [&](const Grant& g) { return g.page == page && !g.op; });
    if (idle != grants_.end() - 1) {
      grants_.erase(idle);
    }
  }
}

bool StandInSaveLedger::write(Page page, const std::string& path, const std::string& content) {
  std::lock_guard lock(mutex_);
  Grant* grant = find(page, path);
  if (grant == nullptr) {
    Log().warning("writeFile refused: no save grant for " + path);
    return false;
  }
  // The temporary file is made at the first write, not when the grant is issued, so an unused
  // grant leaves nothing on disk.
  if (!grant->op) {
    grant->op = createOp(grant->path);
    if (!grant->op) {
      return false;
    }
  }
  if (content.empty()) {
    return false;
  }
  // The chunk is decoded as a whole before the file is touched, so a malformed one adds nothing to
  // it.
  const auto bytes = CryptoHelper::base64DecodeStrict(content);
  if (!bytes) {
    return false;
  }
  const int fd = grant->op->fd;
  // The steps run in order and stop at the first failure, so true means that the whole chunk was
  // written and synchronised.
  return ::lseek(fd, 0, SEEK_END) >= 0 && writeAll(fd, *bytes) && ::fsync(fd) == 0;
}

std::optional<bool> StandInSaveLedger::notify(Page page, const std::string& path, const std::string& status) {
  std::lock_guard lock(mutex_);
  Grant* grant = find(page, path);
  if (grant == nullptr) {
    Log().warning("notifyDownloadProgress ignored: no save grant for " + path);
    return std::nullopt;
  }
  bool result = false;
  if (status == "complete") {
    if (grant->op) {
      result = completeOp(*grant->op, grant->path);
    } else if (grant->kind == SaveKind::saveAs) {
      // No chunk ever came, so the user's chosen file is created empty, or emptied if it exists. A
      // staged path in the same position gets no file and the result stays false.
      const int fd = ::open(grant->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      result = fd >= 0;
      if (fd >= 0) {
        ::close(fd);
      }
    }
  } else if (isFinal(status)) {
    if (grant->op) {
      cancelOp(*grant->op);
    }
  } else {
    // Returns before the grant is erased, so a write in flight can go on after an unknown status.
    return std::nullopt;
  }
  // Compares addresses to remove exactly the grant found above; the pointer must not be used after
  // this.
  std::erase_if(grants_, [&](const Grant& g) { return &g == grant; });
  return result;
}

std::vector<std::string> StandInSaveLedger::abandon(Page page) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (Grant& grant : grants_) {
    if (grant.page != page) {
      continue;
    }
    if (grant.op) {
      // Erasing the grant alone would leak the descriptor and leave the temporary file behind.
      cancelOp(*grant.op);
      Log().warning("Save of " + grant.path + " abandoned: its page went away");
    }
    paths.push_back(grant.path);
  }
  std::erase_if(grants_, [&](const Grant& g) { return g.page == page; });
  return paths;
}

std::optional<StandInSaveLedger::Op> StandInSaveLedger::createOp(const std::string& target) {
  const std::filesystem::path folder = std::filesystem::path(target).parent_path();
  std::error_code ignored;
  // A failure here needs no handling of its own, since the open below then fails and is logged.
  std::filesystem::create_directories(folder, ignored);
  // Placed in the target's own folder so that the final rename stays within one directory and
  // needs no copying.
  const std::string temp = (folder / (upperUuid() + ".qvldnld")).string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    Log().error("Failed to create temporary file for download: " + target);
    return std::nullopt;
  }
  return Op{temp, fd};
}

void StandInSaveLedger::cancelOp(Op& op) {
  // A descriptor of -1 marks an operation that is already over, so a repeated call neither closes
  // nor deletes anything.
  if (op.fd >= 0) {
    ::close(op.fd);
    op.fd = -1;
    ::unlink(op.tempPath.c_str());
  }
}

bool StandInSaveLedger::completeOp(Op& op, const std::string& target) {
  if (op.fd < 0) {
    return false;
  }
  ::close(op.fd);
  op.fd = -1;
  // rename() replaces an existing target in one step, so a reader sees either the old file or the
  // new one.
  if (::rename(op.tempPath.c_str(), target.c_str()) != 0) {
    // Saved at once, because logging may change errno.
    const int error = errno;
    Log().error("Failed to move temporary file to final location: " + target + " (" + std::strerror(error) + ")");
    ::unlink(op.tempPath.c_str());
    return false;
  }
  return true;
}

}  // namespace veltrix
