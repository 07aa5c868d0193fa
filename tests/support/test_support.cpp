/*
 * Gives tests temporary files, environment changes, loopback ports, polling and process lookups.
 * The scoped types undo their work in their destructors, while the process helpers read /proc and
 * signal through a pidfd. The environment belongs to the whole process, so nested ScopedEnv
 * objects for one variable must end in reverse order to bring back the first value.
 */
#include "support/test_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

namespace veltrix::test {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
  std::string templ = (fs::temp_directory_path() / "veltrix-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real folder name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the rights are added in time.
    // Links are skipped because fs::permissions would follow them and change a target outside this
    // folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer. No value means the variable
  // was unset, which differs from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // A last look after the deadline, so a condition that came true while this thread was held up
    // still counts. The condition runs at least once, even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// For example, depth 2 with inner 1 gives [[1]].
std::string nestedJson(std::size_t depth, std::string_view inner) {
  std::string text(depth, '[');
  text += inner;
  text.append(depth, ']');
  return text;
}

namespace {

// A socket bound to a port of the kernel's choice on 127.0.0.1; its port.
std::pair<int, int> bindLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the kernel to choose one; getsockname then reads back
  // its choice.
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

int freeLoopbackPort() {
  const auto [fd, port] = bindLoopback();
  ::close(fd);
  return port;
}

ReservedPort::ReservedPort() { std::tie(fd_, port_) = bindLoopback(); }

ReservedPort::~ReservedPort() { release(); }

void ReservedPort::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless: the destructor calls release() again and must not close a
  // descriptor number that has since been reused.
  fd_ = -1;
}

void endIfStillOurs(int pid, const std::function<bool(int pid)>& stillOurs,
                    std::optional<std::chrono::milliseconds> grace) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // No pidfd, for instance because the process is gone, means nothing is signalled and stillOurs
  // is not asked.
  if (fd < 0) return;
  if (stillOurs(pid)) {
    bool ended = false;
    if (grace) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
      pollfd end{.fd = fd, .events = POLLIN, .revents = 0};
      // A pidfd becomes readable when its process ends, so 1 means it ended. A timeout (0) or an
      // error (-1) leads to SIGKILL.
      ended = ::poll(&end, 1, static_cast<int>(grace->count())) == 1;
    }
    if (!ended) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  }
  ::close(fd);
}

bool isMountPoint(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point;
  while (mounts >> device >> point) {
    if (point == path.string()) return true;
    // Drops the rest of the line, so that the next read starts at a device name.
    mounts.ignore(1 << 16, '\n');
  }
  return false;
}

std::vector<pid_t> processesBelow(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> commands;
  std::error_code ec;
  // Both maps are filled before the search, since a child may be listed before its parent.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string file = entry.path().filename();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command may itself hold spaces and parentheses, so it runs from the first opening one to
    // the last closing one. In "7 (a) b) S 3" the command is "a) b", the state S and the parent 3.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    const pid_t pid = std::stoi(file);
    commands[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // The parent link stays in the map, so a climb through this process still works.
    if (state == "Z") commands.erase(pid);
    parents[pid] = parent;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, command] : commands) {
    // A 20-letter name is compared by its first 15 letters, as the kernel holds no more.
    if (!command.starts_with(name.substr(0, 15))) continue;
    // The climb starts at the parent, so root itself is not reported. A PID missing from the map
    // yields 0 and ends the loop.
    for (pid_t up = parents[pid]; up > 1; up = parents[up]) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace veltrix::test
