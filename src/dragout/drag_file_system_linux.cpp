#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "dragout/drag_file_system.h"
#include "dragout/growing_file.h"
#include "foundation/loaded_library.h"
#include "foundation/log.h"
#include "foundation/thread_name.h"

namespace veltrix::dragout {

namespace fs = std::filesystem;

namespace {

// libfuse is loaded when the first drag mounts the file system: linked in,
// it was mapped and relocated in every start-up for a mount most sessions
// never make. It stays loaded once it is.
struct FuseLibrary {
  decltype(&fuse_add_direntry) addDirentry = nullptr;
  decltype(&fuse_opt_free_args) optFreeArgs = nullptr;
  decltype(&fuse_reply_attr) replyAttr = nullptr;
  decltype(&fuse_reply_buf) replyBuf = nullptr;
  decltype(&fuse_reply_entry) replyEntry = nullptr;
  decltype(&fuse_reply_err) replyErr = nullptr;
  decltype(&fuse_reply_none) replyNone = nullptr;
  decltype(&fuse_reply_open) replyOpen = nullptr;
  decltype(&fuse_req_interrupt_func) reqInterruptFunc = nullptr;
  decltype(&fuse_req_userdata) reqUserdata = nullptr;
  decltype(&fuse_session_destroy) sessionDestroy = nullptr;
  decltype(&fuse_session_exited) sessionExited = nullptr;
  decltype(&fuse_session_fd) sessionFd = nullptr;
  decltype(&fuse_session_mount) sessionMount = nullptr;
  decltype(&fuse_session_new) sessionNew = nullptr;
  decltype(&fuse_session_process_buf) sessionProcessBuf = nullptr;
  decltype(&fuse_session_receive_buf) sessionReceiveBuf = nullptr;
  decltype(&fuse_session_unmount) sessionUnmount = nullptr;
  decltype(&fuse_set_log_func) setLogFunc = nullptr;

  // The library, or none (with the reason) when it cannot be loaded.
  static const FuseLibrary* get(std::string* why) { return loadedOnce<FuseLibrary>(why, &load); }

 private:
  static std::pair<std::optional<FuseLibrary>, std::string> load() {
    constexpr const char* kLibrary = "libfuse3.so.3";
    std::string why;
    const auto handle = LoadedLibrary::open(kLibrary, why);
    if (!handle) return {std::nullopt, why};
    FuseLibrary library;
    const bool found = handle->find("fuse_add_direntry", library.addDirentry) &&
                       handle->find("fuse_opt_free_args", library.optFreeArgs) &&
                       handle->find("fuse_reply_attr", library.replyAttr) &&
                       handle->find("fuse_reply_buf", library.replyBuf) &&
                       handle->find("fuse_reply_entry", library.replyEntry) &&
                       handle->find("fuse_reply_err", library.replyErr) &&
                       handle->find("fuse_reply_none", library.replyNone) &&
                       handle->find("fuse_reply_open", library.replyOpen) &&
                       handle->find("fuse_req_interrupt_func", library.reqInterruptFunc) &&
                       handle->find("fuse_req_userdata", library.reqUserdata) &&
                       handle->find("fuse_session_destroy", library.sessionDestroy) &&
                       handle->find("fuse_session_exited", library.sessionExited) &&
                       handle->find("fuse_session_fd", library.sessionFd) &&
                       handle->find("fuse_session_mount", library.sessionMount) &&
                       handle->find("fuse_session_new", library.sessionNew) &&
                       handle->find("fuse_session_process_buf", library.sessionProcessBuf) &&
                       handle->find("fuse_session_receive_buf", library.sessionReceiveBuf) &&
                       handle->find("fuse_session_unmount", library.sessionUnmount) &&
                       handle->find("fuse_set_log_func", library.setLogFunc);
    if (!found) return {std::nullopt, std::string(kLibrary) + " lacks a function it should have"};
    return {library, {}};
  }
};

// The loaded library, once the mount has loaded it: everything that runs
// after a successful mount calls it through this.
const FuseLibrary& fuse() { return *FuseLibrary::get(nullptr); }

// The mount point's name: the prefix, this process's id, "-" and its start
// time, so that a later process given the same id is not taken for it.
constexpr const char* kMountPrefix = "quorvale-dropfs-";
constexpr std::chrono::hours kEntryLifetime{24};

// An eventfd that wakes the file system's thread; held by every file that
// may wake it, so that a late download never writes to a closed descriptor.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count = 0;
    (void)!read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

std::optional<std::string> fusermountProgram() {
  g_autofree gchar* found = g_find_program_in_path("fusermount3");
  if (found == nullptr) return std::nullopt;
  return std::string(found);
}

// When process `pid` started, in clock ticks after boot (the 22nd field of
// its /proc stat); none when there is no such process.
std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command's name, in parentheses, may hold anything: the fields
  // counted come after its last parenthesis, the first of them the 3rd.
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(end + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 19) {
    return std::nullopt;
  }
  return std::stoull(field);
}

std::string mountName() {
  const pid_t pid = getpid();
  const auto started = processStartTime(pid);
  return kMountPrefix + std::to_string(pid) + (started ? "-" + std::to_string(*started) : std::string());
}

// Whether the process a mount point's name names still runs: the same id
// and start time. A name with an id alone (from an earlier version) counts
// while a process has that id. Not a name of ours: true (left alone).
bool ownerRuns(const std::string& name) {
  const std::string owner = name.substr(std::strlen(kMountPrefix));
  const std::size_t dash = owner.find('-');
  const std::string pidText = owner.substr(0, dash);
  const std::string startText = dash == std::string::npos ? std::string() : owner.substr(dash + 1);
  const auto digits = [](const std::string& text, std::size_t most) {
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(pidText, 9) || (dash != std::string::npos && !digits(startText, 19))) return true;
  const auto pid = static_cast<pid_t>(std::stol(pidText));
  if (pid <= 0) return true;
  if (dash != std::string::npos) return processStartTime(pid) == std::stoull(startText);
  if (pid == getpid()) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

// The mount points of this process's mount namespace, read from the table
// alone: a look at a mount whose file system no longer answers could hang.
std::set<std::string> mountPoints() {
  std::set<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parentId, device, root, point;
    if (!(fields >> id >> parentId >> device >> root >> point)) continue;
    // Spaces, tabs, line ends and backslashes come as octal escapes.
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size() && std::isdigit(static_cast<unsigned char>(point[i + 1])) != 0) {
        plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    points.insert(plain);
  }
  return points;
}

// Takes away the mounts in `parent` whose processes are gone, lazily (a
// reader still inside gets errors instead of holding it up), and the empty
// folders under them.
void sweepStaleMounts(const fs::path& parent, const std::optional<std::string>& fusermount) {
  std::error_code ec;
  const fs::path folder = fs::canonical(parent, ec);
  if (ec) return;
  std::optional<std::set<std::string>> mounts;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // Nothing here looks at the entry itself: it may be a mount that no
    // longer answers.
    const std::string name = entry.path().filename().string();
    if (name.rfind(kMountPrefix, 0) != 0 || ownerRuns(name)) continue;
    if (!mounts) mounts = mountPoints();
    const fs::path path = folder / name;
    if (mounts->count(path.string()) != 0) {
      Log().info("DragOutService: taking away the mount that a process gone left behind: " + path.string());
      if (geteuid() == 0) {
        umount2(path.c_str(), MNT_DETACH);
      } else if (fusermount) {
        const gchar* argv[] = {fusermount->c_str(), "-u", "-q", "-z", "--", path.c_str(), nullptr};
        // An environment of its own: this may run off the main thread, where
        // reading the process's environment races with setenv on the main one.
        const gchar* envp[] = {"LC_ALL=C", nullptr};
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), const_cast<gchar**>(envp), G_SPAWN_STDOUT_TO_DEV_NULL,
                     nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
      }
    }
    // Fails while it is still a mount point.
    rmdir(path.c_str());
  }
}

std::set<int> openDescriptors() {
  std::set<int> open;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) open.insert(std::stoi(name));
  }
  return open;
}

// libfuse leaves the descriptors it opened while mounting, the mount's own
// and, with auto_unmount, its socket to fusermount3, open across exec: a
// program started from this process would inherit them, hold the mount up
// after this process is gone and keep fusermount3 from taking it away.
// Marks those that appeared since `before`.
void closeOnExecSince(const std::set<int>& before) {
  for (const int fd : openDescriptors()) {
    if (before.count(fd) != 0) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (ec || (target != "/dev/fuse" && target.rfind("socket:", 0) != 0)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The page names the files: anything that is not one plain component of a
// path becomes "file.bin".
std::string entryName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return "file.bin";
  }
  return name;
}

void logFromFuse(fuse_log_level level, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (level <= FUSE_LOG_ERR) {
    Log().error("DragOutService: fuse: " + line);
  } else if (level <= FUSE_LOG_NOTICE) {
    Log().info("DragOutService: fuse: " + line);
  }
}

class FuseDragFileSystem : public DragFileSystem {
 public:
  FuseDragFileSystem(std::function<std::optional<fs::path>()> parent,
                     const std::function<void(std::function<void()>)>& background)
      : parent_(std::move(parent)),
        // Looked up here, on the main thread: the lookup reads PATH, and
        // getenv on another thread races with the toolkit's and our own
        // setenv during start-up (a crash inside getenv).
        fusermount_(fusermountProgram()) {
    if (!background) return;
    background([parent = parent_, fusermount = fusermount_] {
      try {
        if (const auto folder = parent ? parent() : std::nullopt) sweepStaleMounts(*folder, fusermount);
      } catch (const std::exception& error) {
        Log().warning(std::string("DragOutService: sweeping mounts left behind failed: ") + error.what());
      }
    });
  }

  ~FuseDragFileSystem() override {
    if (thread_.joinable()) {
      stopping_ = true;
      waker_->wake();
      thread_.join();
    }
  }

  void prepare() override { mount(); }

  bool available() override {
    if (!mounted_) mounted_ = mount().get();
    return *mounted_;
  }

  std::optional<Published> publish(std::vector<File> files, std::function<void()> readToEnd) override {
    if (!available()) return std::nullopt;
    Published published;
    std::lock_guard lock(mutex_);
    sweepOld();
    published.id = nextDrag_++;
    const auto now = std::chrono::system_clock::now();
    const fuse_ino_t folder = addNode(FUSE_ROOT_ID, std::to_string(published.id), nullptr, published.id, now);
    Drag& drag = drags_[published.id];
    drag.folder = folder;
    drag.readToEnd = std::move(readToEnd);
    drag.published = now;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fuse_ino_t slot = addNode(folder, std::to_string(i), nullptr, published.id, now);
      std::weak_ptr<Waker> waker = waker_;
      files[i].content->setListener([waker] {
        if (auto alive = waker.lock()) alive->wake();
      });
      const std::string name = entryName(files[i].name);
      drag.files.push_back(addNode(slot, name, files[i].content, published.id, now));
      published.paths.push_back(mountPoint_ / std::to_string(published.id) / std::to_string(i) / name);
    }
    return published;
  }

  void withdraw(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    withdrawDrag(id);
  }

 private:
  struct Node {
    fuse_ino_t parent = 0;
    std::string name;
    std::map<std::string, fuse_ino_t> children;
    std::shared_ptr<GrowingFile> content;  // none for a folder
    std::uint64_t drag = 0;
    std::chrono::system_clock::time_point published;
    std::uint64_t lookups = 0;
    int opens = 0;
    bool linked = true;
    bool readToEnd = false;
  };
  struct Drag {
    fuse_ino_t folder = 0;
    std::vector<fuse_ino_t> files;
    std::function<void()> readToEnd;
    std::chrono::system_clock::time_point published;
  };
  enum class Kind { lookup, getattr, open, read };
  struct Parked {
    fuse_req_t req;
    Kind kind;
    fuse_ino_t ino;
    std::size_t size = 0;
    std::uint64_t offset = 0;
    fuse_file_info info{};
    bool interrupted = false;
  };

  // Starts the file system's thread, which looks for what the mount needs,
  // mounts and then serves; the future says whether the mount succeeded.
  // Nothing here touches the disk: this runs on the main thread.
  std::shared_future<bool> mount() {
    if (mountResult_.valid()) return mountResult_;
    auto started = std::make_shared<std::promise<bool>>();
    mountResult_ = started->get_future().share();
    thread_ = startNamedThread("drag-files", [this, started] {
      std::string why;
      const auto& fusermount = fusermount_;
      const auto parent = parent_ ? parent_() : std::nullopt;
      if (access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "/dev/fuse cannot be opened";
      } else if (!fusermount) {
        why = "fusermount3 is not installed";
      } else if (FuseLibrary::get(&why) == nullptr) {
        // `why` says why not.
      } else if (!parent) {
        why = "there is no private temporary folder to mount it in";
      }
      if (!why.empty()) {
        Log().warning("DragOutService: dropped files are handed over once downloaded: " + why);
        started->set_value(false);
        return;
      }
      mountPoint_ = *parent / mountName();
      const bool ok = start(*parent, *fusermount);
      started->set_value(ok);
      if (ok) serve();
    });
    return mountResult_;
  }

  bool start(const fs::path& parent, const std::string& fusermount) {
    fuse().setLogFunc(logFromFuse);
    sweepStaleMounts(parent, fusermount);
    std::error_code ec;
    fs::create_directory(mountPoint_, ec);
    if (ec || chmod(mountPoint_.c_str(), 0700) != 0) {
      Log().warning("DragOutService: dropped files are handed over once downloaded: cannot make " +
                    mountPoint_.string());
      return false;
    }
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      o.lookup = onLookup;
      o.forget = onForget;
      o.forget_multi = onForgetMulti;
      o.getattr = onGetattr;
      o.open = onOpen;
      o.read = onRead;
      o.release = onRelease;
      o.readdir = onReaddir;
      return o;
    }();
    // Only this user reaches the mount; the kernel checks the modes, and
    // nothing on it may be written, run or turned into a device.
    const char* argv[] = {"new-veltrix", "-o",
                          "ro,nosuid,nodev,noexec,default_permissions,auto_unmount,fsname=new-veltrix,subtype=drag",
                          nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse().sessionNew(&args, &ops, sizeof ops, this);
    fuse().optFreeArgs(&args);
    const std::set<int> before = openDescriptors();
    const bool mounted = session_ != nullptr && fuse().sessionMount(session_, mountPoint_.c_str()) == 0;
    closeOnExecSince(before);
    if (!mounted) {
      Log().warning("DragOutService: dropped files are handed over once downloaded: mounting " +
                    mountPoint_.string() + " failed");
      if (session_ != nullptr) fuse().sessionDestroy(session_);
      session_ = nullptr;
      rmdir(mountPoint_.c_str());
      return false;
    }
    // Whatever opened it, the mount's own descriptor stays here.
    const int fd = fuse().sessionFd(session_);
    if (const int flags = fcntl(fd, F_GETFD); flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    {
      std::lock_guard lock(mutex_);
      root_.published = std::chrono::system_clock::now();
    }
    Log().info("DragOutService: dropped files stream from " + mountPoint_.string());
    return true;
  }

  void serve() {
    fuse_buf buffer{};
    pollfd fds[2] = {{fuse().sessionFd(session_), POLLIN, 0}, {waker_->fd(), POLLIN, 0}};
    while (!stopping_) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        waker_->drain();
        retryParked();
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      if (fds[0].revents & POLLIN) {
        const int got = fuse().sessionReceiveBuf(session_, &buffer);
        if (got == -EINTR || got == -EAGAIN) continue;
        if (got <= 0) break;
        fuse().sessionProcessBuf(session_, &buffer);
        if (fuse().sessionExited(session_)) break;
      }
    }
    // Readers still waiting fail: nothing will arrive for them any more.
    for (auto& parked : parked_) fuse().replyErr(parked.req, EIO);
    parked_.clear();
    free(buffer.mem);
    // A lazy unmount: a reader that still holds a file open gets errors
    // instead of holding the exit up.
    fuse().sessionUnmount(session_);
    fuse().sessionDestroy(session_);
    session_ = nullptr;
    rmdir(mountPoint_.c_str());
  }

  static FuseDragFileSystem& self(fuse_req_t req) { return *static_cast<FuseDragFileSystem*>(fuse().reqUserdata(req)); }

  // Callers hold mutex_.
  fuse_ino_t addNode(fuse_ino_t parent, const std::string& name, std::shared_ptr<GrowingFile> content,
                     std::uint64_t drag, std::chrono::system_clock::time_point when) {
    const fuse_ino_t ino = nextIno_++;
    Node& node = nodes_[ino];
    node.parent = parent;
    node.name = name;
    node.content = std::move(content);
    node.drag = drag;
    node.published = when;
    nodeAt(parent)->children[name] = ino;
    return ino;
  }

  Node* nodeAt(fuse_ino_t ino) {
    if (ino == FUSE_ROOT_ID) return &root_;
    const auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : &it->second;
  }

  // Takes the entry out of its folder, and the folders above it that are
  // left empty, up to the root; the node lives on while the kernel knows
  // it.
  void takeOut(fuse_ino_t ino) {
    while (ino != FUSE_ROOT_ID) {
      Node* node = nodeAt(ino);
      if (node == nullptr || !node->linked) return;
      if (!node->children.empty()) return;
      node->linked = false;
      const fuse_ino_t parent = node->parent;
      if (Node* above = nodeAt(parent)) above->children.erase(node->name);
      if (parent == FUSE_ROOT_ID) drags_.erase(node->drag);
      forgetIfUnused(ino);
      ino = parent;
    }
  }

  void forgetIfUnused(fuse_ino_t ino) {
    const auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    const Node& node = it->second;
    if (!node.linked && node.lookups == 0 && node.opens == 0) nodes_.erase(it);
  }

  void withdrawDrag(std::uint64_t id) {
    const auto it = drags_.find(id);
    if (it == drags_.end()) return;
    const auto files = it->second.files;
    for (const fuse_ino_t file : files) takeOut(file);
  }

  void sweepOld() {
    const auto limit = std::chrono::system_clock::now() - kEntryLifetime;
    std::vector<std::uint64_t> old;
    for (const auto& [id, drag] : drags_) {
      if (drag.published < limit) old.push_back(id);
    }
    for (const auto id : old) withdrawDrag(id);
  }

  struct stat attributes(fuse_ino_t ino, const Node& node, std::uint64_t size) const {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = getuid();
    st.st_gid = getgid();
    const auto seconds = std::chrono::system_clock::to_time_t(node.published);
    st.st_mtim.tv_sec = st.st_ctim.tv_sec = st.st_atim.tv_sec = seconds;
    if (node.content) {
      // Copies keep the modes they are given: the mount itself refuses
      // every write.
      st.st_mode = S_IFREG | 0644;
      st.st_nlink = 1;
      st.st_size = static_cast<off_t>(size);
      st.st_blksize = 65536;
      st.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    } else {
      st.st_mode = S_IFDIR | 0500;
      st.st_nlink = 2;
    }
    return st;
  }

  // Answers a request for a node's attributes once its size is known;
  // false to keep it waiting. Holds mutex_.
  bool answerAttributes(fuse_req_t req, Kind kind, fuse_ino_t ino) {
    Node* node = nodeAt(ino);
    if (node == nullptr || (kind == Kind::lookup && !node->linked)) {
      fuse().replyErr(req, ENOENT);
      return true;
    }
    std::uint64_t size = 0;
    if (node->content) {
      const auto known = node->content->size();
      if (!known) return false;
      size = *known;
    }
    const struct stat st = attributes(ino, *node, size);
    if (kind == Kind::getattr) {
      fuse().replyAttr(req, &st, 0);
      return true;
    }
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = st;
    if (fuse().replyEntry(req, &entry) == 0) ++node->lookups;
    return true;
  }

  // Answers a read once its bytes, the end or a failure are known; false
  // to keep it waiting.
  bool answerRead(fuse_req_t req, fuse_ino_t ino, std::size_t size, std::uint64_t offset) {
    std::shared_ptr<GrowingFile> content;
    {
      std::lock_guard lock(mutex_);
      Node* node = nodeAt(ino);
      if (node == nullptr || !node->content) {
        fuse().replyErr(req, EIO);
        return true;
      }
      content = node->content;
    }
    const GrowingFile::Slice slice = content->readable(offset, size);
    switch (slice.status) {
      case GrowingFile::Status::wait:
        return false;
      case GrowingFile::Status::error:
        fuse().replyErr(req, EIO);
        return true;
      case GrowingFile::Status::end:
        fuse().replyBuf(req, nullptr, 0);
        noteReadToEnd(ino);
        return true;
      case GrowingFile::Status::ready:
        break;
    }
    thread_local std::vector<char> buffer;
    buffer.resize(slice.bytes);
    const ssize_t got = content->read(buffer.data(), slice.bytes, offset);
    if (got < 0) {
      fuse().replyErr(req, static_cast<int>(-got));
      return true;
    }
    fuse().replyBuf(req, buffer.data(), static_cast<std::size_t>(got));
    if (content->ended() && content->readable(offset + static_cast<std::uint64_t>(got), 1).status ==
                                GrowingFile::Status::end) {
      noteReadToEnd(ino);
    }
    return true;
  }

  void noteReadToEnd(fuse_ino_t ino) {
    std::function<void()> report;
    {
      std::lock_guard lock(mutex_);
      Node* node = nodeAt(ino);
      if (node == nullptr || node->readToEnd) return;
      node->readToEnd = true;
      if (const auto it = drags_.find(node->drag); it != drags_.end()) report = it->second.readToEnd;
    }
    if (report) report();
  }

  void park(Parked parked) {
    parked_.push_back(parked);
    // Called at once when the interrupt came first.
    fuse().reqInterruptFunc(parked.req, onInterrupt, this);
  }

  void retryParked() {
    for (auto it = parked_.begin(); it != parked_.end();) {
      bool answered = true;
      if (it->interrupted) {
        fuse().replyErr(it->req, EINTR);
      } else if (it->kind == Kind::read) {
        answered = answerRead(it->req, it->ino, it->size, it->offset);
      } else if (it->kind == Kind::open) {
        std::lock_guard lock(mutex_);
        answered = answerOpen(it->req, it->ino, &it->info);
      } else {
        std::lock_guard lock(mutex_);
        answered = answerAttributes(it->req, it->kind, it->ino);
      }
      it = answered ? parked_.erase(it) : it + 1;
    }
  }

  // libfuse holds the request's lock here: the answer is left to the next
  // turn of the loop.
  static void onInterrupt(fuse_req_t req, void* data) {
    auto& fs = *static_cast<FuseDragFileSystem*>(data);
    for (auto& parked : fs.parked_) {
      if (parked.req == req) parked.interrupted = true;
    }
    fs.waker_->wake();
  }

  static void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& fs = self(req);
    std::lock_guard lock(fs.mutex_);
    Node* folder = fs.nodeAt(parent);
    if (folder == nullptr || folder->children.find(name) == folder->children.end()) {
      fuse().replyErr(req, ENOENT);
      return;
    }
    const fuse_ino_t child = folder->children.find(name)->second;
    if (!fs.answerAttributes(req, Kind::lookup, child)) fs.park({req, Kind::lookup, child});
  }

  static void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& fs = self(req);
    std::lock_guard lock(fs.mutex_);
    if (!fs.answerAttributes(req, Kind::getattr, ino)) fs.park({req, Kind::getattr, ino});
  }

  static void onForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    auto& fs = self(req);
    {
      std::lock_guard lock(fs.mutex_);
      fs.forget(ino, count);
    }
    fuse().replyNone(req);
  }

  static void onForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto& fs = self(req);
    {
      std::lock_guard lock(fs.mutex_);
      for (size_t i = 0; i < count; ++i) fs.forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse().replyNone(req);
  }

  void forget(fuse_ino_t ino, std::uint64_t count) {
    Node* node = nodeAt(ino);
    if (node == nullptr || ino == FUSE_ROOT_ID) return;
    node->lookups -= std::min(node->lookups, count);
    forgetIfUnused(ino);
  }

  static void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
    auto& fs = self(req);
    std::lock_guard lock(fs.mutex_);
    if (!fs.answerOpen(req, ino, info)) {
      Parked parked{req, Kind::open, ino};
      parked.info = *info;
      fs.park(parked);
    }
  }

  // Opens once the file's answer has begun, so that a download refused
  // outright (a missing file, a lost sign-in) fails the open, before the
  // target has made a file of its own. Holds mutex_; false to wait.
  bool answerOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
    Node* node = nodeAt(ino);
    if (node == nullptr || !node->linked) {
      fuse().replyErr(req, ENOENT);
      return true;
    }
    if (!node->content) {
      fuse().replyErr(req, EISDIR);
      return true;
    }
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
      fuse().replyErr(req, EROFS);
      return true;
    }
    if (!node->content->answered()) return false;
    if (node->content->hasFailed()) {
      fuse().replyErr(req, EIO);
      return true;
    }
    // Every read comes here: the kernel would cut reads at a size it
    // cached, and cache pages of a file that is still arriving.
    info->direct_io = 1;
    info->keep_cache = 0;
    if (fuse().replyOpen(req, info) == 0) ++node->opens;
    return true;
  }

  static void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    auto& fs = self(req);
    const auto at = static_cast<std::uint64_t>(std::max<off_t>(offset, 0));
    if (!fs.answerRead(req, ino, size, at)) fs.park({req, Kind::read, ino, size, at});
  }

  static void onRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& fs = self(req);
    {
      std::lock_guard lock(fs.mutex_);
      if (Node* node = fs.nodeAt(ino)) {
        if (node->opens > 0) --node->opens;
        // Read to its end, or failed: nothing more to take from it.
        if (node->opens == 0 && (node->readToEnd || (node->content && node->content->hasFailed()))) {
          fs.takeOut(ino);
        }
        fs.forgetIfUnused(ino);
      }
    }
    fuse().replyErr(req, 0);
  }

  static void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    auto& fs = self(req);
    std::vector<std::pair<std::string, fuse_ino_t>> entries;
    {
      std::lock_guard lock(fs.mutex_);
      Node* node = fs.nodeAt(ino);
      if (node == nullptr || node->content) {
        fuse().replyErr(req, node == nullptr ? ENOENT : ENOTDIR);
        return;
      }
      entries.emplace_back(".", ino);
      entries.emplace_back("..", ino == FUSE_ROOT_ID ? ino : node->parent);
      for (const auto& [name, child] : node->children) entries.emplace_back(name, child);
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
      struct stat st {};
      st.st_ino = entries[i].second;
      st.st_mode = (fs.isFolder(entries[i].second) ? S_IFDIR : S_IFREG);
      const std::size_t need = fuse().addDirentry(req, buffer.data() + used, size - used, entries[i].first.c_str(),
                                                 &st, static_cast<off_t>(i + 1));
      if (need > size - used) break;
      used += need;
    }
    fuse().replyBuf(req, buffer.data(), used);
  }

  bool isFolder(fuse_ino_t ino) {
    std::lock_guard lock(mutex_);
    Node* node = nodeAt(ino);
    return node == nullptr || !node->content;
  }

  std::function<std::optional<fs::path>()> parent_;
  const std::optional<std::string> fusermount_;
  std::optional<bool> mounted_;
  std::shared_future<bool> mountResult_;
  fs::path mountPoint_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  fuse_session* session_ = nullptr;

  // The tree, read by the file system's thread and changed by the main
  // thread's publish() and withdraw().
  std::mutex mutex_;
  Node root_;
  std::map<fuse_ino_t, Node> nodes_;
  std::map<std::uint64_t, Drag> drags_;
  fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;
  std::uint64_t nextDrag_ = 1;

  // Requests waiting for a file; the file system's thread only.
  std::vector<Parked> parked_;
};

}  // namespace

std::shared_ptr<DragFileSystem> makeFuseDragFileSystem(std::function<std::optional<fs::path>()> parent,
                                                       std::function<void(std::function<void()>)> background) {
  return std::make_shared<FuseDragFileSystem>(std::move(parent), background);
}

}  // namespace veltrix::dragout
