#pragma once

// A company's network for the HTTP client's tests, inside a private network
// namespace that the test process enters: the outside origin (company_origin.py)
// listens on every address there, 127.0.0.1 and 192.0.2.10 (documentation
// range, on the namespace's own loopback device); no DNS server answers and
// no route leads out, so a name like files.corp.test is reachable only
// through the proxy, a real squid on 127.0.0.1:3128 whose hosts file knows
// the origin's names. Nothing leaves the namespace.
//
// Entering a network namespace needs root: unavailable() says why not when
// it cannot be made, for the test to skip with.

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/server_auth/child_process.h"
#include "support/test_support.h"

namespace veltrix::test {

class CompanyNetwork {
 public:
  static constexpr const char* kOriginAddress = "192.0.2.10";
  static constexpr int kProxyPort = 3128;
  static constexpr const char* kCaName = "Example Inspection CA";

  struct Options {
    // Basic sign-in at the proxy: the user and password it takes.
    std::optional<std::pair<std::string, std::string>> basicUser;
  };

  static std::optional<std::string> unavailable() {
    if (geteuid() != 0) return "a private network namespace needs root";
    for (const char* tool : {"/usr/sbin/squid", "/usr/sbin/ip"}) {
      if (access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/install-deps.sh)";
    }
    return std::nullopt;
  }

  explicit CompanyNetwork(Options options = {}) {
    // This thread and every thread and process it starts from now on live
    // in the new namespace, the client's worker among them.
    if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
    run({"/usr/sbin/ip", "link", "set", "lo", "up"});
    run({"/usr/sbin/ip", "addr", "add", std::string(kOriginAddress) + "/32", "dev", "lo"});

    origin_.emplace(std::vector<std::string>{VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/net/company_origin.py",
                                             folder_.path().string(), kCaName});
    auto ready = origin_->readLine();
    if (!ready) throw std::runtime_error("the origin did not start: " + origin_->errors());
    caFile_ = nlohmann::json::parse(*ready)["caFile"].get<std::string>();
    startSquid(options);
  }

  const std::filesystem::path& folder() const { return folder_.path(); }
  const std::filesystem::path& caFile() const { return caFile_; }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(kProxyPort); }

  // The squid access log's lines so far.
  std::vector<std::string> accessLog() const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(squidFolder_ / "access.log", ec)) return lines;
    const std::string text = readFile(squidFolder_ / "access.log");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Whether a logged request names `fragment` ("CONNECT files.corp.test:8443").
  bool proxied(const std::string& fragment) const {
    for (const auto& line : accessLog()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // squid writes its log line when a request ends; the client may have its
  // answer a moment before.
  bool waitProxied(const std::string& fragment) const {
    return waitFor([&] { return proxied(fragment); }, std::chrono::seconds(10));
  }

  std::string squidErrors() const {
    std::error_code ec;
    return std::filesystem::exists(squidFolder_ / "cache.log", ec) ? readFile(squidFolder_ / "cache.log") : "";
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    std::vector<std::string> lines;
    if (child.finish(lines) != 0) throw std::runtime_error(argv[0] + " failed: " + child.errors());
  }

  static std::string firstLine(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    std::vector<std::string> lines;
    if (child.finish(lines) != 0 || lines.empty()) throw std::runtime_error(argv[0] + " failed");
    return lines.front();
  }

  void startSquid(const Options& options) {
    // squid drops to its own user: its folder must be that user's.
    squidFolder_ = folder_.path() / "squid";
    std::filesystem::create_directories(squidFolder_);
    const passwd* user = getpwnam("proxy");
    if (user == nullptr) throw std::runtime_error("no user 'proxy' for squid");
    ::chmod(folder_.path().c_str(), 0755);
    if (::chown(squidFolder_.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
    const std::string dir = squidFolder_.string();
    writeFile(squidFolder_ / "hosts", "127.0.0.1 files.corp.test keys.corp.test\n");
    std::string conf =
        "http_port 127.0.0.1:" + std::to_string(kProxyPort) + "\n"
        "pid_filename " + dir + "/squid.pid\n"
        "access_log stdio:" + dir + "/access.log\n"
        "cache_log " + dir + "/cache.log\n"
        "cache_store_log none\n"
        "cache deny all\n"
        "pinger_enable off\n"
        "hosts_file " + dir + "/hosts\n"
        "dns_nameservers 127.0.0.1\n"
        "coredump_dir " + dir + "\n"
        "shutdown_lifetime 0 seconds\n";
    if (options.basicUser) {
      const std::string hash = firstLine({"/usr/bin/openssl", "passwd", "-apr1", options.basicUser->second});
      writeFile(squidFolder_ / "passwd", options.basicUser->first + ":" + hash + "\n");
      ::chmod((squidFolder_ / "passwd").c_str(), 0644);
      conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir + "/passwd\n"
              "auth_param basic realm company proxy\n"
              "acl signedIn proxy_auth REQUIRED\n"
              "http_access allow signedIn\n"
              "http_access deny all\n";
    } else {
      conf += "http_access allow all\n";
    }
    writeFile(squidFolder_ / "squid.conf", conf);
    squid_.emplace(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", (squidFolder_ / "squid.conf").string()});
    const bool listening = waitFor(
        [] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(kProxyPort);
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
          ::close(fd);
          return ok;
        },
        std::chrono::seconds(20));
    if (!listening) throw std::runtime_error("squid did not start: " + squidErrors() + squid_->errors());
  }

  ScopedTempDir folder_;
  std::filesystem::path squidFolder_;
  std::filesystem::path caFile_;
  std::optional<ChildProcess> origin_;
  std::optional<ChildProcess> squid_;
};

}  // namespace veltrix::test
