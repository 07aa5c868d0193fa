#include "release/update_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "release/install_marker.h"
#include "release/process_start.h"
#include "release/release_archive.h"
#include "release/signature.h"
#include "release/tree_files.h"
#include "release/version.h"

namespace veltrix::release {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProgram = "bin/new-veltrix";
constexpr const char* kWorkPrefix = ".quorvale-update.";
constexpr const char* kActionPrefix = "com.veltrix.desktop.update";
constexpr const char* kProduct = "New Veltrix";
// Begins every reason that is the disk's being full: the user is told to
// make room, and the archive stays on offer.
constexpr std::string_view kNoSpace = "there is not enough space";
constexpr std::size_t kMaxSmallFile = 64 * 1024;
// How long the administrator's swap waits for the archive, and then for the
// word to keep the new tree.
constexpr auto kArchiveTime = 600s;
constexpr auto kVerdictTime = 120s;
// How long the restarted program has to take its lock.
constexpr auto kLockTime = 30s;
constexpr auto kPoll = 200ms;

// The tests put a stand-in in place of pkexec and of the polkit actions'
// folder, shorten the time a new program must hold its lock, can make the
// file system seem unable to exchange two names, and read the notice; the
// application never passes these on, and pkexec clears them.
std::string seam(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}
std::string pkexecPath() { return seam("VELTRIX_UPDATE_TEST_PKEXEC", "/usr/bin/pkexec"); }
std::string actionsFolder() { return seam("VELTRIX_UPDATE_TEST_POLKIT_DIR", "/usr/share/polkit-1/actions"); }
std::chrono::seconds holdTime() {
  const std::string text = seam("VELTRIX_UPDATE_TEST_HOLD_SECONDS", "5");
  const int seconds = std::atoi(text.c_str());
  return std::chrono::seconds(seconds > 0 && seconds <= 60 ? seconds : 5);
}
bool exchangeOff() { return std::getenv("VELTRIX_UPDATE_TEST_NO_EXCHANGE") != nullptr; }
// Where the notice's text goes instead of the desktop, for the tests.
std::string noticeFile() { return seam("VELTRIX_UPDATE_TEST_NOTICE", ""); }

// Anonymous memory for the archive: pages are taken as they are written.
class Memory {
 public:
  explicit Memory(std::uint64_t size) : size_(size) {
    if (size == 0) return;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map != MAP_FAILED) data_ = static_cast<char*>(map);
  }
  ~Memory() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  bool ok() const { return data_ != nullptr; }
  char* data() { return data_; }
  std::string_view bytes() const { return {data_, static_cast<std::size_t>(size_)}; }

 private:
  char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// At most `limit` bytes of a regular file, not through a link; none when it
// is anything else or cannot be read.
std::optional<std::string> readSmallFileAt(int dirFd, const std::string& name, std::size_t limit) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  return readSmallFileAt(AT_FDCWD, path.string(), limit);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- What the user sees: the log, the refusal record, the notice. ----

class Reporter {
 public:
  Reporter(std::filesystem::path log, std::filesystem::path archive, std::string sha256)
      : log_(std::move(log)), archive_(std::move(archive)), sha256_(std::move(sha256)) {}

  // One error line in the application's log, as it writes them.
  void log(const std::string& text) const {
    if (log_.empty()) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line = std::string("[") + stamp + "] [Error] Update installer: " + shown(text) + "\n";
    Fd fd(::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    // Whole or not at all, as the application writes its lines: a line cut
    // short (the disk is full) is taken back while it is still the file's
    // end.
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == 0 || done == line.size()) return;
    const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
    struct stat info {};
    if (end >= static_cast<off_t>(done) && ::fstat(fd.get(), &info) == 0 && info.st_size == end) {
      (void)::ftruncate(fd.get(), end - static_cast<off_t>(done));
    }
  }

  // The archive is not offered again.
  void recordRefusal() const {
    const std::string path = archive_.string() + ".refused";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) writeAll(fd.get(), sha256_ + "\n");
  }

 private:
  std::filesystem::path log_;
  std::filesystem::path archive_;
  std::string sha256_;
};

// In a forked child: standard streams on /dev/null, then argv. Never returns.
[[noreturn]] void execQuietly(const std::vector<std::string>& argv) {
  ::signal(SIGPIPE, SIG_DFL);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Starts argv in a session of its own, its standard streams on /dev/null,
// as a grandchild that this process does not wait for.
void startDetached(const std::vector<std::string>& argv) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    execQuietly(argv);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
}

// Runs argv and waits for it; its exit status, or -1.
int runAndWait(const std::vector<std::string>& argv) {
  const pid_t child = ::fork();
  if (child == 0) execQuietly(argv);
  if (child < 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The notice stays up on its own: the helper ends without waiting for the
// user to close it.
void notify(const std::string& text) {
  if (const std::string file = noticeFile(); !file.empty()) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) writeAll(fd.get(), text + "\n");
    return;
  }
  if (::access("/usr/bin/zenity", X_OK) == 0) {
    startDetached({"/usr/bin/zenity", "--warning", "--title=Veltrix", "--text=" + text, "--ok-label=OK"});
  } else if (::access("/usr/bin/notify-send", X_OK) == 0) {
    startDetached({"/usr/bin/notify-send", "--urgency=critical", "Veltrix", text});
  }
}

// ---- Root-owned places. ----

// PATH belongs to root, is no link and only root can write it; every folder
// above it belongs to root and is writable by nobody else, or is sticky (a
// sticky folder lets nobody else rename what root owns in it).
bool rootOwned(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
  if (info.st_uid != 0 || (info.st_mode & 022) != 0) return false;
  std::string current = path;
  while (current != "/") {
    current = parentOf(current);
    if (::lstat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) return false;
    if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

// The folder can be written by nobody but its owner, who is this process's
// user or root, sticky or not: where two names cannot be exchanged in one
// step, nobody else may take the installation's name while it is free.
bool writableOnlyByItsOwner(int folderFd) {
  struct stat info {};
  return ::fstat(folderFd, &info) == 0 && (info.st_mode & 022) == 0 &&
         (info.st_uid == ::geteuid() || info.st_uid == 0);
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// This program's real path and the installation that holds it at
// kHelperInTree; none unless both, and the tree's marker and key, are
// root-owned.
struct OwnTree {
  std::string helper;
  std::string tree;
};
std::optional<OwnTree> ownTree() {
  const auto helper = realPath("/proc/self/exe");
  const std::string suffix = std::string("/") + kHelperInTree;
  if (!helper || helper->size() <= suffix.size() || !helper->ends_with(suffix)) return std::nullopt;
  OwnTree own{*helper, helper->substr(0, helper->size() - suffix.size())};
  if (own.tree.empty()) return std::nullopt;
  if (!rootOwned(own.helper) || !rootOwned(own.tree + "/" + kKeyInTree) ||
      !rootOwned(own.tree + "/" + kInstallMarker)) {
    return std::nullopt;
  }
  return own;
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The polkit action of the installation whose helper is `helper`.
struct Action {
  std::string id;
  std::string file;
  std::string annotation;  // its line naming the helper
};
std::optional<Action> actionFor(const std::string& helper) {
  for (const unsigned char c : helper) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  Action action;
  action.id = std::string(kActionPrefix) + "." + sha256HexOf(helper).substr(0, 16);
  action.file = actionsFolder() + "/" + action.id + ".policy";
  action.annotation =
      "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + xmlEscaped(helper) + "</annotate>";
  return action;
}

bool adminActionReady(const std::string& helper) {
  const auto action = actionFor(helper);
  if (!action) return false;
  struct stat info {};
  if (::lstat(action->file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0) return false;
  const auto text = readSmallFile(action->file, kMaxSmallFile);
  if (!text) return false;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (text->compare(start, end - start, action->annotation) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string randomTag() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string tag;
  for (const unsigned char b : bytes) tag.push_back(kLetters[b % (sizeof kLetters - 1)]);
  return tag;
}

int installAdminAction() {
  if (::geteuid() != 0) {
    std::fputs("new-veltrix-update: --install-admin-action must run as root\n", stderr);
    return 1;
  }
  const auto own = ownTree();
  if (!own) {
    std::fputs("new-veltrix-update: this installation is not root-owned\n", stderr);
    return 1;
  }
  const auto action = actionFor(own->helper);
  if (!action) {
    std::fputs("new-veltrix-update: the installation's path cannot be named in a polkit action\n", stderr);
    return 1;
  }
  const std::string folder = actionsFolder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<policyconfig>\n"
      "  <action id=\"" + action->id + "\">\n"
      "    <description>Install an update of " + kProduct + "</description>\n"
      "    <message>Authentication is required to update " + kProduct + " in " + xmlEscaped(own->tree) +
      "</message>\n"
      "    <defaults>\n"
      "      <allow_any>auth_admin</allow_any>\n"
      "      <allow_inactive>auth_admin</allow_inactive>\n"
      "      <allow_active>auth_admin</allow_active>\n"
      "    </defaults>\n" +
      action->annotation + "\n"
      "    <annotate key=\"org.freedesktop.policykit.exec.argv1\">--admin-swap</annotate>\n"
      "  </action>\n"
      "</policyconfig>\n";
  const std::string temporary = folder + "/." + action->id + "." + randomTag();
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return 1;
  const bool written = writeAll(fd.get(), text) && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), action->file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return 1;
  }
  return 0;
}

// ---- The swap. ----

// A release archive unpacked beside a tree and swapped in for it.
struct Swap {
  std::string treePath;  // for messages
  Fd parent;             // the tree's folder
  std::string name;      // the tree's name in it
  Fd treeLock;           // the installed tree, locked
  std::string workName;  // the work folder in `parent`
  Fd work;
  Fd unpacked;
  Fd newLock;  // the unpacked tree, locked
  std::string top;
  // Where the previous tree went: `oldAt`/`oldName` (a folder inside the
  // work folder), once `swapped`.
  int oldAt = -1;
  std::string oldName;
  bool swapped = false;
  bool exchanged = false;  // one exchange of names, rather than two renames
  bool holdsPrevious = false;  // the work folder holds the previous tree

  std::string workPath() const { return parentOf(treePath) + "/" + workName; }

  // Removes the work folder unless it holds the previous tree.
  void dropWork() {
    if (!workName.empty() && !holdsPrevious) {
      unpacked.reset();
      work.reset();
      removeTreeAt(parent.get(), workName);
      workName.clear();
    }
  }
  ~Swap() { dropWork(); }
};

// Whether `error` is this disk's, not the archive's: the same archive may
// go in once it is mended (room made).
bool diskError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS || error == EMFILE ||
         error == ENFILE || error == ENOMEM;
}

// The reason for a disk that failed beside the tree while the update was
// written there.
std::string diskReason(const Swap& swap, int error) {
  if (error == ENOSPC || error == EDQUOT) {
    return std::string(kNoSpace) + " beside " + swap.treePath + " to unpack the update (" + std::strerror(error) +
           "); the installed version is kept";
  }
  return "the update could not be written beside " + swap.treePath + " (" + std::strerror(error) +
         "); the installed version is kept";
}

// Makes the work folder beside the tree: a new one each time, private to
// whoever runs this, so that leftovers that cannot be removed never block
// a later update.
bool makeWork(Swap& swap) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = kWorkPrefix + randomTag();
    if (::mkdirat(swap.parent.get(), name.c_str(), 0700) == 0) {
      swap.workName = name;
      swap.work = openFolderAt(swap.parent.get(), name);
      return static_cast<bool>(swap.work);
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The tree's folder, opened; false when it cannot be.
bool openParent(Swap& swap, const std::string& tree) {
  swap.treePath = tree;
  swap.name = nameOf(tree);
  swap.parent = Fd(::open(parentOf(tree).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(swap.parent) && !swap.name.empty() && swap.name != "." && swap.name != "..";
}

// Two names exchanged in one step; where the file system cannot, two
// renames, but only where nobody else can take the name meanwhile.
enum class Exchange { done, failed, unsupported };
Exchange exchange(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (!exchangeOff() &&
      ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCHANGE) == 0) {
    return Exchange::done;
  }
  if (exchangeOff() || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return Exchange::unsupported;
  return Exchange::failed;
}

// Checks the archive in memory (hash, signature), unpacks it through the
// archive checker beside the tree, checks what it holds against the
// installed tree's marker and swaps it in. 0: swapped; 1: nothing said
// about the archive (the tree could not be moved, or another update runs);
// 2: the archive was refused. `reason` says why.
int swapIn(Swap& swap, std::string_view archive, std::string_view signature, const std::string& sha256,
           const std::string& version, const std::string& callerArch, const std::string& key, std::string& reason) {
  if (sha256HexOf(archive) != sha256 || !verifySignature(archive, signature, key)) {
    reason = "the archive does not match its hash or its signature";
    return 2;
  }
  // Two swaps of one tree never interleave: each holds the installed tree
  // and the one it brings until it has kept or put back.
  swap.treeLock = openFolderAt(swap.parent.get(), swap.name);
  if (!swap.treeLock) {
    reason = "the installation " + swap.treePath + " cannot be moved";
    return 1;
  }
  if (::flock(swap.treeLock.get(), LOCK_EX | LOCK_NB) != 0) {
    reason = "another update of " + swap.treePath + " is running";
    return 1;
  }
  const InstallMarker installed =
      readInstallMarker(readSmallFileAt(swap.treeLock.get(), kInstallMarker, 4096).value_or(""));

  if (!makeWork(swap) || ::mkdirat(swap.work.get(), "unpacked", 0700) != 0 ||
      !(swap.unpacked = openFolderAt(swap.work.get(), "unpacked"))) {
    reason = diskError(errno) ? diskReason(swap, errno) : "the archive could not be unpacked beside " + swap.treePath;
    return 1;
  }
  TreeUnpacker unpacker(swap.unpacked.get());
  ReleaseArchiveChecker checker({}, &unpacker);
  const bool fed = checker.feed(archive);
  const auto layout = fed ? checker.finish() : std::nullopt;
  if (!layout && diskError(unpacker.errorNumber())) {
    // The disk, not the archive: what was unpacked goes with the work
    // folder, and the installed tree was never touched.
    reason = diskReason(swap, unpacker.errorNumber());
    return 1;
  }
  if (!layout) {
    reason = unpacker.error().empty()
                 ? "the archive holds entries outside its one folder, links out of it or special files (" +
                       checker.error() + ")"
                 : "the archive cannot be unpacked as a plain tree (" + unpacker.error() + ")";
    return 2;
  }
  swap.top = layout->topFolder;
  swap.newLock = openFolderAt(swap.unpacked.get(), swap.top);
  struct stat program {};
  if (!swap.newLock || ::fstatat(swap.newLock.get(), kProgram, &program, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(program.st_mode)) {
    reason = "the archive holds no program";
    return 2;
  }
  const InstallMarker got = readInstallMarker(layout->marker.value_or(""));
  if (got.version != version || installed.architecture.empty() || got.architecture != installed.architecture ||
      (!callerArch.empty() && callerArch != installed.architecture)) {
    reason = "the archive holds version " + got.version + " for " + got.architecture + ", not " + version + " for " +
             installed.architecture;
    return 2;
  }
  if (!isNewer(got.version, installed.version)) {
    reason = "the archive's version " + got.version + " is not later than the installed " + installed.version;
    return 2;
  }
  ::flock(swap.newLock.get(), LOCK_EX | LOCK_NB);
  // Every byte of the new tree on the disk before it takes the
  // installation's name: a file system that could not keep them says so
  // here, and a power cut after the swap finds a whole tree.
  if (::syncfs(swap.unpacked.get()) != 0) {
    reason = diskReason(swap, errno);
    return 1;
  }

  // The installation's name is never free: one exchange puts the new tree
  // there and the previous one where the new one was.
  switch (exchange(swap.parent.get(), swap.name, swap.unpacked.get(), swap.top)) {
    case Exchange::done:
      swap.exchanged = true;
      swap.oldAt = swap.unpacked.get();
      swap.oldName = swap.top;
      swap.swapped = true;
      swap.holdsPrevious = true;
      return 0;
    case Exchange::failed:
      reason = "the installation " + swap.treePath + " cannot be moved";
      return 1;
    case Exchange::unsupported:
      break;
  }
  if (!writableOnlyByItsOwner(swap.parent.get())) {
    reason = "the installation " + swap.treePath +
             " cannot be moved: its file system cannot exchange two names, and its folder can be written by others";
    return 1;
  }
  if (::renameat(swap.parent.get(), swap.name.c_str(), swap.work.get(), "old") != 0) {
    reason = "the installation " + swap.treePath + " cannot be moved";
    return 1;
  }
  swap.holdsPrevious = true;
  if (::renameat(swap.unpacked.get(), swap.top.c_str(), swap.parent.get(), swap.name.c_str()) != 0) {
    if (::renameat(swap.work.get(), "old", swap.parent.get(), swap.name.c_str()) == 0) swap.holdsPrevious = false;
    reason = "the installation " + swap.treePath + " cannot be moved";
    return 1;
  }
  swap.oldAt = swap.work.get();
  swap.oldName = "old";
  swap.swapped = true;
  return 0;
}

// Puts the previous tree back in place of the new one, which did not
// start. False when it could not be: the work folder then stays, holding
// the previous tree.
bool putBack(Swap& swap) {
  if (!swap.swapped) return false;
  bool back = false;
  if (swap.exchanged) {
    back = exchange(swap.parent.get(), swap.name, swap.oldAt, swap.oldName) == Exchange::done;
  } else if (::renameat(swap.parent.get(), swap.name.c_str(), swap.work.get(), "failed") == 0) {
    back = ::renameat(swap.oldAt, swap.oldName.c_str(), swap.parent.get(), swap.name.c_str()) == 0;
    if (!back) ::renameat(swap.work.get(), "failed", swap.parent.get(), swap.name.c_str());
  }
  if (!back) return false;
  swap.holdsPrevious = false;
  swap.swapped = false;
  return true;
}

// The previous tree is no longer needed.
void keep(Swap& swap) {
  swap.holdsPrevious = false;
  swap.dropWork();
}

// ---- The administrator's road. ----

void say(const std::string& line) {
  writeAll(1, line + "\n");
}

int adminSwap(const std::vector<std::string>& args) {
  if (::geteuid() != 0) {
    say("not run as root");
    return 2;
  }
  std::string refusal;
  const auto request = parseAdminRequest(args, &refusal);
  if (!request) {
    say(refusal);
    return 2;
  }
  const auto own = ownTree();
  if (!own) {
    say("the installation is not root-owned");
    return 2;
  }
  // Nothing is written before the signature is checked: the archive goes
  // into memory, no more than the size it was announced with, which is
  // bounded.
  Memory archive(request->size);
  if (!archive.ok()) {
    say("no memory for the archive");
    return 1;
  }
  if (!readExactly(0, archive.data(), request->size, Clock::now() + kArchiveTime)) {
    say("the archive did not arrive whole");
    return 1;
  }
  const auto key = readSmallFile(own->tree + "/" + kKeyInTree, kMaxSmallFile);
  Swap swap;
  if (!key || !openParent(swap, own->tree)) {
    say("the installation could not be moved");
    return 1;
  }
  std::string reason;
  const int status = swapIn(swap, archive.bytes(), request->signature, request->sha256, request->version, "", *key,
                            reason);
  if (status != 0) {
    say(status == 2 || reason.starts_with(kNoSpace)
            ? reason
            : "the installation could not be moved" +
                  (swap.holdsPrevious ? "; the previous version is kept in " + swap.workPath() : ""));
    return status;
  }
  say("swapped");
  const auto verdict = readLine(0, 64, Clock::now() + kVerdictTime);
  if (verdict && *verdict == "keep") {
    keep(swap);
    return 0;
  }
  if (putBack(swap)) return 3;
  say("the previous version is kept in " + swap.workPath());
  return 4;
}

// ---- The user's road. ----

// The new program has started once it holds its single-instance lock (the
// lock file names a live process other than the one that ended) and still
// holds it a while later: one that takes it and dies at once has not.
bool newProgramKeepsItsLock(const UserRequest& request) {
  const auto deadline = Clock::now() + kLockTime;
  while (Clock::now() < deadline) {
    const std::string holder = readSmallFile(request.lock, 32).value_or("");
    if (!holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos && holder.size() < 10) {
      const int pid = std::atoi(holder.c_str());
      const auto started = processStartTime(pid);
      if (pid != request.pid && started) {
        std::this_thread::sleep_for(holdTime());
        return readSmallFile(request.lock, 32).value_or("") == holder && processStartTime(pid) == started;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

// The administrator's swap, run through pkexec with the archive on its
// input; its answers come on its output.
class AdminRun {
 public:
  bool start(const std::string& helper, const UserRequest& request, std::uint64_t size,
             const std::string& signature) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    const std::vector<std::string> argv = {pkexecPath(),      helper,          "--admin-swap",       request.sha256,
                                           request.version, std::to_string(size), base64Encode(signature)};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = Fd(in[1]);
    output_ = Fd(out[0]);
    return pid_ > 0;
  }
  void send(std::string_view bytes) { writeAll(input_.get(), bytes); }
  std::string answer() {
    // The administrator may take a while to answer the prompt.
    return readLine(output_.get(), 4096, Clock::now() + std::chrono::hours(24)).value_or("");
  }
  int finish() {
    input_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    output_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  pid_t pid_ = -1;
  Fd input_;
  Fd output_;
};

int userRoad(const std::vector<std::string>& args) {
  const auto parsed = parseUserRequest(args);
  if (!parsed) return 2;
  const UserRequest& request = *parsed;
  const Reporter report(request.log, request.archive, request.sha256);
  std::vector<std::string> program = {request.tree.string() + "/" + kProgram};
  program.insert(program.end(), request.restartArguments.begin(), request.restartArguments.end());
  const auto relaunchAndWarn = [&](bool noSpace = false) {
    startDetached(program);
    notify(noSpace ? "Veltrix could not install the update because there is not enough free space in " +
                         parentOf(request.tree.string()) +
                         ", so it kept the current version. Please free some space and try updating again."
                   : "Veltrix could not install the update, so it kept the current version. Please try updating "
                     "again later.");
    return 1;
  };

  // Wait for the application to end before its tree is touched.
  for (;;) {
    if (request.start != 0) {
      if (processStartTime(request.pid) != request.start) break;
    } else if (::kill(request.pid, 0) != 0 && errno != EPERM) {
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }

  // The archive is read once, into memory: whatever the download folder
  // holds later, what is checked is what is unpacked.
  Fd file(::open(request.archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    report.log("the archive " + request.archive.string() + " is not a file");
    return relaunchAndWarn();
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0 || size > kMaxArchiveBytes) {
    report.log("the archive is empty or larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
    report.recordRefusal();
    return relaunchAndWarn();
  }
  Memory archive(size);
  if (!archive.ok() || !readExactly(file.get(), archive.data(), size, Clock::now() + kArchiveTime)) {
    report.log("the archive " + request.archive.string() + " could not be read");
    return relaunchAndWarn();
  }
  file.reset();
  const std::string signature =
      readSmallFile(request.archive.string() + ".sig", kSignatureBytes + 1).value_or("");

  int status = 1;
  std::string reason;
  std::optional<AdminRun> admin;
  Swap swap;
  const std::string tree = request.tree.string();
  // Moving the tree into the work folder also rewrites its "..": the user
  // must be able to write the tree itself too.
  const bool ownRoad = openParent(swap, tree) &&
                       ::faccessat(swap.parent.get(), swap.name.c_str(), W_OK, AT_EACCESS) == 0 &&
                       ::faccessat(swap.parent.get(), ".", W_OK, AT_EACCESS) == 0;
  if (ownRoad) {
    const auto key = readSmallFile(tree + "/" + kKeyInTree, kMaxSmallFile).value_or("");
    status = swapIn(swap, archive.bytes(), signature, request.sha256, request.version, request.architecture, key,
                    reason);
    if (status == 1 && reason.empty()) reason = "the installation " + tree + " cannot be moved";
  } else {
    // The user cannot write beside the tree: the administrator's swap, by
    // the installed tree's own helper at its fixed path, which pkexec runs
    // only through the polkit action installed for it.
    const auto helper = realPath(tree + "/" + kHelperInTree);
    if (!helper) {
      reason = "the folder of " + tree + " cannot be written, and the installation has no helper";
    } else if (!adminActionReady(*helper)) {
      reason = "the folder of " + tree + " cannot be written, and the administrator's update is off: no polkit " +
               "action names " + *helper + " (run it as root with --install-admin-action)";
    } else {
      admin.emplace();
      if (!admin->start(*helper, request, size, signature)) {
        reason = "the administrator's swap could not be started";
      } else {
        admin->send(archive.bytes());
        const std::string answer = admin->answer();
        if (answer == "swapped") {
          status = 0;
        } else {
          const int helperStatus = admin->finish();
          admin.reset();
          if (helperStatus == 2) {
            status = 2;
            reason = "the administrator's swap refused the archive: " + answer;
          } else {
            reason = "the administrator's swap failed (pkexec status " + std::to_string(helperStatus) +
                     (answer.empty() ? "" : ": " + answer) + ")";
          }
        }
      }
    }
  }
  if (status != 0) {
    // A failed swap whose put-back failed too: the previous tree stays in
    // the work folder, which is not removed.
    if (swap.holdsPrevious) reason += "; the previous version is kept in " + swap.workPath();
    // What was unpacked goes first: on a disk that filled up, it holds the
    // room the log's line needs.
    swap.dropWork();
    report.log(reason);
    if (status == 2) report.recordRefusal();
    return relaunchAndWarn(status == 1 && reason.find(kNoSpace) != std::string::npos);
  }
  // Run as root, the swap leaves a root-owned tree: its helper gets the
  // polkit action that later updates by its users need.
  if (::geteuid() == 0 && !admin) runAndWait({tree + "/" + kHelperInTree, "--install-admin-action"});

  startDetached(program);
  if (newProgramKeepsItsLock(request)) {
    if (admin) {
      admin->send("keep\n");
      admin->finish();
    } else {
      keep(swap);
    }
    return 0;
  }

  // The new program did not come up: the previous tree goes back, by the
  // same swap that put it aside.
  bool back = false;
  std::string kept;
  if (admin) {
    admin->send("restore\n");
    kept = admin->answer();
    back = admin->finish() == 3;
  } else {
    back = putBack(swap);
    if (!back) kept = "the previous version is kept in " + swap.workPath();
  }
  if (back) {
    report.log("the new version did not start; the previous version was put back");
    report.recordRefusal();
    return relaunchAndWarn();
  }
  report.log("the new version did not start, and the previous version could not be put back" +
             (kept.empty() ? std::string() : "; " + kept));
  notify("Veltrix installed an update that did not start, and could not put the previous version back. Please "
         "reinstall Veltrix." +
         (kept.empty() ? std::string() : " The previous version: " + kept.substr(kept.rfind(' ') + 1)));
  return 1;
}

}  // namespace

std::optional<UserRequest> parseUserRequest(const std::vector<std::string>& args) {
  if (args.size() < 9) return std::nullopt;
  UserRequest request;
  const std::string& pid = args[0];
  const std::string& start = args[1];
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (start.empty() || start.size() > 19 || start.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  request.pid = std::atoi(pid.c_str());
  request.start = std::strtoull(start.c_str(), nullptr, 10);
  if (request.pid <= 0 || args[2].empty() || args[3].empty()) return std::nullopt;
  request.archive = args[2];
  request.tree = args[3];
  request.sha256 = args[4];
  request.version = args[5];
  request.architecture = args[6];
  request.lock = args[7];
  request.log = args[8];
  request.restartArguments.assign(args.begin() + 9, args.end());
  return request;
}

std::optional<AdminRequest> parseAdminRequest(const std::vector<std::string>& args, std::string* refusal) {
  const auto refuse = [&](std::string why) -> std::optional<AdminRequest> {
    if (refusal) *refusal = std::move(why);
    return std::nullopt;
  };
  if (args.size() != 4) return refuse("wrong arguments");
  AdminRequest request;
  request.sha256 = args[0];
  request.version = args[1];
  const std::string& size = args[2];
  if (request.sha256.size() != 64 || request.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return refuse("a hash that is not a hash");
  }
  if (size.empty() || size.front() == '0' || size.find_first_not_of("0123456789") != std::string::npos) {
    return refuse("a size that is not a size");
  }
  if (size.size() > 10 || std::strtoull(size.c_str(), nullptr, 10) > kMaxArchiveBytes) {
    return refuse("an archive larger than " + std::to_string(kMaxArchiveBytes) + " bytes");
  }
  request.size = std::strtoull(size.c_str(), nullptr, 10);
  if (args[3].size() != 88) return refuse("a signature that is not base64");
  const auto signature = base64Decode(args[3]);
  if (!signature) return refuse("a signature that is not base64");
  if (signature->size() != kSignatureBytes) return refuse("a signature that is not one");
  request.signature = *signature;
  return request;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(v >> shift) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = at(i) << 16;
    out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = k >= 4 - pad ? 0 : value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
    // Bits beyond the last byte must be zero: one text per byte string.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

bool readExactly(int fd, char* out, std::uint64_t size, Clock::time_point deadline) {
  std::uint64_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - got, 1 << 20));
    const ssize_t n = ::read(fd, out + got, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::string> readLine(int fd, std::size_t maxBytes, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A last line without its break still counts.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    if (line.size() >= maxBytes) return std::nullopt;
    line.push_back(c);
  }
}

std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

int runUpdateHelper(int argc, char** argv) {
  ::umask(022);
  // A pipe whose reader has gone fails the write, not this program.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == "--admin-swap") {
    args.erase(args.begin());
    return adminSwap(args);
  }
  if (!args.empty() && args.front() == "--install-admin-action") return installAdminAction();
  if (!args.empty() && args.front().rfind("--", 0) == 0) return 2;
  return userRoad(args);
}

}  // namespace veltrix::release
