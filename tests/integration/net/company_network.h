#pragma once

// A company's network for the HTTP client's tests, inside a private network
// namespace that the test process enters (private_network.h): the outside
// origin (company_origin.py) listens on every address there, 127.0.0.1 and
// 192.0.2.10 (documentation range, on the namespace's own loopback device);
// no DNS server answers and no route leads out, so a name like
// files.corp.test is reachable only through the proxy, a real squid on
// 127.0.0.1:3128 whose hosts file knows the origin's names. Nothing leaves
// the namespace.
//
// The origin's certificate comes from "Example Origin CA" (caFile()). With
// `inspect`, squid inspects TLS as a company's proxy does (ssl-bump): it
// checks the origin against that CA itself and shows the client a copy of
// the origin's certificate re-signed by the company's root, "Example
// Inspection CA" (inspectionCaFile()).

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/net/private_network.h"

namespace veltrix::test {

struct CompanyNetworkOptions {
  // Basic sign-in at the proxy: the user and password it takes.
  std::optional<std::pair<std::string, std::string>> basicUser;
  // TLS inspection: every https request is opened and re-signed.
  bool inspect = false;
  // Negotiate (Kerberos) sign-in at the proxy: the keytab with the proxy's
  // service key and that service's principal ("HTTP/127.0.0.1@CORP.TEST").
  // The realm's KDC (kerberos_realm.h) must live in the same namespace.
  std::optional<std::pair<std::filesystem::path, std::string>> negotiate;
  // Whether to enter a namespace of its own; false: the caller is in one
  // already (a KerberosRealm's) with kOriginAddress on its loopback device.
  bool ownNetwork = true;
};

class CompanyNetwork {
 public:
  static constexpr const char* kOriginAddress = "192.0.2.10";
  static constexpr int kProxyPort = 3128;
  static constexpr const char* kOriginCaName = "Example Origin CA";
  static constexpr const char* kInspectionCaName = "Example Inspection CA";

  using Options = CompanyNetworkOptions;

  static std::optional<std::string> unavailable() {
    return PrivateNetwork::unavailable({"/usr/sbin/squid", "/usr/lib/squid/basic_ncsa_auth"});
  }
  // The same, and squid's Kerberos helper.
  static std::optional<std::string> negotiateUnavailable() {
    if (auto why = unavailable()) return why;
    if (access(kNegotiateHelper, X_OK) != 0) {
      return std::string(kNegotiateHelper) + " is missing (squid-openssl, scripts/install-deps.sh)";
    }
    return std::nullopt;
  }
  static constexpr const char* kNegotiateHelper = "/usr/lib/squid/negotiate_kerberos_auth";
  // The same, and squid able to inspect TLS (squid-openssl).
  static std::optional<std::string> inspectionUnavailable() {
    if (auto why = unavailable()) return why;
    if (access(PrivateNetwork::kSystemBundle, R_OK) != 0) {
      return std::string(PrivateNetwork::kSystemBundle) + " is missing (ca-certificates)";
    }
    if (access(kCertificateHelper, X_OK) != 0) {
      return std::string(kCertificateHelper) + " is missing: squid without TLS inspection (squid-openssl, "
                                               "scripts/install-deps.sh)";
    }
    return std::nullopt;
  }

  explicit CompanyNetwork(Options options = {}) {
    if (options.ownNetwork) network_.emplace(std::vector<std::string>{kOriginAddress});
    origin_.emplace(std::vector<std::string>{VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/net/company_origin.py",
                                             folder_.path().string(), kOriginCaName});
    auto ready = origin_->readLine();
    if (!ready) throw std::runtime_error("the origin did not start: " + origin_->errors());
    caFile_ = nlohmann::json::parse(*ready)["caFile"].get<std::string>();
    startSquid(options);
  }

  const std::filesystem::path& folder() const { return folder_.path(); }
  // The origin's CA: trusted by a client that would reach the origin itself.
  const std::filesystem::path& caFile() const { return caFile_; }
  // The company's inspection root (with `inspect`).
  std::filesystem::path inspectionCaFile() const { return squidFolder_ / "inspection.pem"; }
  // Installs the company's root in the system's trust store, for this
  // thread and what it starts from now on (private_network.h).
  void trustInspectionRoot() const { PrivateNetwork::trustInSystemStore(inspectionCaFile(), folder_.path()); }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(kProxyPort); }

  // The squid access log's lines so far.
  std::vector<std::string> accessLog() const { return PrivateNetwork::lines(squidFolder_ / "access.log"); }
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
    return waitFor([&] { return proxied(fragment); }, std::chrono::seconds(20));
  }

  std::string squidErrors() const { return PrivateNetwork::text(squidFolder_ / "cache.log"); }

 private:
  static constexpr const char* kCertificateHelper = "/usr/lib/squid/security_file_certgen";

  void startSquid(const Options& options) {
    // squid drops to its own user: its folder must be that user's.
    squidFolder_ = folder_.path() / "squid";
    std::filesystem::create_directories(squidFolder_);
    const passwd* user = getpwnam("proxy");
    if (user == nullptr) throw std::runtime_error("no user 'proxy' for squid");
    ::chmod(folder_.path().c_str(), 0755);
    const std::string dir = squidFolder_.string();
    writeFile(squidFolder_ / "hosts", "127.0.0.1 files.corp.test keys.corp.test\n");
    std::string port = "http_port 127.0.0.1:" + std::to_string(kProxyPort);
    std::string inspection;
    if (options.inspect) {
      // The company's root, and the folder where squid keeps the
      // certificates it makes with it.
      PrivateNetwork::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                           "-subj", std::string("/CN=") + kInspectionCaName, "-keyout", dir + "/inspection.key",
                           "-out", dir + "/inspection.pem", "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      PrivateNetwork::run({kCertificateHelper, "-c", "-s", dir + "/certificates", "-M", "4MB"});
      port += " ssl-bump tls-cert=" + dir + "/inspection.pem tls-key=" + dir +
              "/inspection.key generate-host-certificates=on dynamic_cert_mem_cache_size=4MB";
      inspection =
          std::string("sslcrtd_program ") + kCertificateHelper + " -s " + dir + "/certificates -M 4MB\n"
          "sslcrtd_children 4 startup=1 idle=1\n"
          "tls_outgoing_options cafile=" + caFile_.string() + "\n"
          "acl step1 at_step SslBump1\n"
          "ssl_bump peek step1\n"
          "ssl_bump bump all\n";
    }
    std::string conf = port + "\n" + inspection +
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
    if (options.negotiate) {
      // squid's helper runs as squid's user: the keytab must be that user's.
      conf += "auth_param negotiate program " + std::string(kNegotiateHelper) + " -k " +
              options.negotiate->first.string() + " -s " + options.negotiate->second + "\n"
              "auth_param negotiate children 2\n"
              "auth_param negotiate keep_alive on\n"
              "acl signedIn proxy_auth REQUIRED\n"
              "http_access allow signedIn\n"
              "http_access deny all\n";
    } else if (options.basicUser) {
      const std::string hash =
          PrivateNetwork::firstLine({"/usr/bin/openssl", "passwd", "-apr1", options.basicUser->second});
      writeFile(squidFolder_ / "passwd", options.basicUser->first + ":" + hash + "\n");
      conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir + "/passwd\n"
              "auth_param basic realm company proxy\n"
              "acl signedIn proxy_auth REQUIRED\n"
              "http_access allow signedIn\n"
              "http_access deny all\n";
    } else {
      conf += "http_access allow all\n";
    }
    writeFile(squidFolder_ / "squid.conf", conf);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(squidFolder_)) {
      if (::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
    if (::chown(squidFolder_.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
    squid_.emplace(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", (squidFolder_ / "squid.conf").string()});
    if (!PrivateNetwork::waitListening(kProxyPort)) {
      throw std::runtime_error("squid did not start: " + squidErrors() + squid_->errors());
    }
  }

  ScopedTempDir folder_;
  std::optional<PrivateNetwork> network_;
  std::filesystem::path squidFolder_;
  std::filesystem::path caFile_;
  std::optional<ChildProcess> origin_;
  std::optional<ChildProcess> squid_;
};

}  // namespace veltrix::test
