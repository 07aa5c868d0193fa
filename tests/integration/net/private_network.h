#pragma once

// What the company-network fixtures share: a private network namespace that
// the test process enters (only its loopback device, up, with any extra
// addresses on it), the tools run inside it, a wait for a server's port and
// the lines of a server's log file.
//
// Entering a network namespace needs root: unavailable() says why not, for
// the test to skip with.

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/server_auth/child_process.h"
#include "support/test_support.h"

namespace veltrix::test {

class PrivateNetwork {
 public:
  // Why a test cannot have its namespace here: not root, or one of `tools`
  // (ip among them) is missing.
  static std::optional<std::string> unavailable(std::initializer_list<const char*> tools) {
    if (geteuid() != 0) return "a private network namespace needs root";
    if (access("/usr/sbin/ip", X_OK) != 0) return "/usr/sbin/ip is missing (scripts/install-deps.sh)";
    for (const char* tool : tools) {
      if (access(tool, R_OK) != 0) return std::string(tool) + " is missing (scripts/install-deps.sh)";
    }
    return std::nullopt;
  }

  // This thread and every thread and process it starts from now on live in
  // the new namespace, an HTTP client's worker among them. Nothing leaves it.
  explicit PrivateNetwork(const std::vector<std::string>& addresses = {}) {
    if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
    run({"/usr/sbin/ip", "link", "set", "lo", "up"});
    for (const auto& address : addresses) run({"/usr/sbin/ip", "addr", "add", address + "/32", "dev", "lo"});
  }

  // Adds the CA in `pem` to the system's trust store (the bundle that
  // update-ca-certificates writes, which libcurl and GIO read), as an
  // administrator would, for this thread and what it starts from now on
  // only: in a mount namespace of their own, the bundle with the CA
  // appended (written into `folder`) is mounted over the system's.
  static void trustInSystemStore(const std::filesystem::path& pem, const std::filesystem::path& folder) {
    const std::filesystem::path system = kSystemBundle;
    const std::filesystem::path bundle = folder / "ca-certificates.crt";
    writeFile(bundle, readFile(system) + "\n" + readFile(pem));
    if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
    // Nothing mounted here reaches the rest of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("mount private failed");
    if (mount(bundle.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("bind mount over " + system.string() + " failed");
    }
  }
  static constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

  // Runs a tool to its end; throws with its errors when it fails.
  static void run(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    std::vector<std::string> lines;
    if (child.finish(lines) != 0) throw std::runtime_error(argv[0] + " failed: " + child.errors());
  }

  // The first line a tool prints.
  static std::string firstLine(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    std::vector<std::string> lines;
    if (child.finish(lines) != 0 || lines.empty()) throw std::runtime_error(argv[0] + " failed: " + child.errors());
    return lines.front();
  }

  // Whether something listens on 127.0.0.1:`port` within `timeout`.
  static bool waitListening(int port, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return waitFor(
        [port] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(static_cast<std::uint16_t>(port));
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
          ::close(fd);
          return ok;
        },
        timeout);
  }

  // A log file's lines so far; none while it does not exist.
  static std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return lines;
    const std::string text = readFile(file);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // A log file's whole text; "" while it does not exist.
  static std::string text(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? readFile(file) : "";
  }
};

}  // namespace veltrix::test
