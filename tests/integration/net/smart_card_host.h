#pragma once

// A host that signs users in with a certificate on a smart card, for the
// client-certificate tests: a software token (SoftHSM2, in a folder of the
// test's, through SOFTHSM2_CONF) holding a user's key and certificate, put
// there with pkcs11-tool as a card issuer would; the token's module
// registered with p11-kit for this test only (a module file in the test's
// XDG_CONFIG_HOME); and a real nginx on loopback with `ssl_verify_client on`
// for the certificate authority that issued the user's certificate. The
// environment is set while the object lives, so WebKit's processes started
// meanwhile see the same token.
//
// removeToken() takes the card out: the token's files go, and every module
// that reads it finds no certificate and no key any more.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/server_auth/child_process.h"
#include "support/test_support.h"

namespace veltrix::test {

class SmartCardHost {
 public:
  static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
  static constexpr const char* kEngine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
  static constexpr const char* kToken = "Test Card";
  static constexpr const char* kPin = "271828";
  static constexpr const char* kSubject = "Alice Cardholder";
  static constexpr const char* kIssuer = "Test Card Issuing CA";
  static constexpr const char* kPage = "signed in with the card";

  static std::optional<std::string> unavailable() {
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/pkcs11-tool", "/usr/bin/softhsm2-util", "/usr/bin/openssl",
                             kModule, kEngine}) {
      if (access(tool, R_OK) != 0) return std::string(tool) + " is missing (scripts/install-deps.sh)";
    }
    return std::nullopt;
  }

  SmartCardHost()
      : softhsm_("SOFTHSM2_CONF", (folder_.path() / "softhsm2.conf").string()),
        config_("XDG_CONFIG_HOME", (folder_.path() / "config").string()) {
    const auto& dir = folder_.path();
    std::filesystem::create_directories(dir / "tokens");
    writeFile(dir / "softhsm2.conf", "directories.tokendir = " + (dir / "tokens").string() +
                                         "\nobjectstore.backend = file\nlog.level = ERROR\n");
    std::filesystem::create_directories(dir / "config/pkcs11/modules");
    writeFile(dir / "config/pkcs11/modules/test-card.module", std::string("module: ") + kModule + "\n");

    // The issuer, the user's certificate for client sign-in, and the host's
    // own certificate.
    const std::string ca = (dir / "ca.pem").string();
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "ca.key").string(), "-out", ca,
         "-days", "30", "-subj", std::string("/CN=") + kIssuer});
    writeFile(dir / "user.ext", "extendedKeyUsage = clientAuth\nkeyUsage = digitalSignature\n");
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "user.key").string(), "-out",
         (dir / "user.csr").string(), "-subj", std::string("/O=Test Agency/CN=") + kSubject});
    run({"openssl", "x509", "-req", "-in", (dir / "user.csr").string(), "-CA", ca, "-CAkey", (dir / "ca.key").string(),
         "-CAcreateserial", "-out", (dir / "user.pem").string(), "-days", "30", "-extfile", (dir / "user.ext").string()});
    run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", (dir / "user.key").string(), "-outform", "DER", "-out",
         (dir / "user.key.der").string()});
    run({"openssl", "x509", "-in", (dir / "user.pem").string(), "-outform", "DER", "-out", (dir / "user.der").string()});
    std::filesystem::remove(dir / "user.key");
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "server.key").string(), "-out",
         serverCertificate().string(), "-days", "30", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost"});

    // The card as its issuer hands it out: the key and the certificate under
    // one id, the key usable only after the PIN.
    run({"softhsm2-util", "--init-token", "--free", "--label", kToken, "--so-pin", "13579086", "--pin", kPin});
    for (const auto& [file, type] : {std::pair{"user.key.der", "privkey"}, std::pair{"user.der", "cert"}}) {
      run({"pkcs11-tool", "--module", kModule, "--token-label", kToken, "--login", "--pin", kPin, "--write-object",
           (dir / file).string(), "--type", type, "--id", "4242", "--label", "alice"});
    }
    std::filesystem::remove(dir / "user.key.der");
    startNginx();
  }

  // The host's address ("https://127.0.0.1:<port>") and its one name.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  static std::string host() { return "127.0.0.1"; }
  // The host's self-signed certificate, for the client to trust.
  std::filesystem::path serverCertificate() const { return folder_.path() / "server.pem"; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // The requests nginx served, each as "<status> <client certificate's subject> <request line>".
  std::vector<std::string> served() const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(folder_.path() / "access.log", ec)) return lines;
    const std::string text = readFile(folder_.path() / "access.log");
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  bool servedWithCard(const std::string& path) const {
    return waitFor([&] {
      for (const auto& line : served()) {
        if (line.starts_with("200 ") && line.find(std::string("CN=") + kSubject) != std::string::npos &&
            line.find("GET " + path + " ") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }

  // The card taken out of its reader.
  void removeToken() {
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "tokens")) {
      std::filesystem::remove_all(entry.path());
    }
  }

  std::string nginxErrors() const {
    std::error_code ec;
    return std::filesystem::exists(folder_.path() / "error.log", ec) ? readFile(folder_.path() / "error.log") : "";
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    std::vector<std::string> lines;
    if (child.finish(lines) != 0) throw std::runtime_error(argv[0] + " failed: " + child.errors());
  }

  void startNginx() {
    const std::string dir = folder_.path().string();
    std::filesystem::create_directories(folder_.path() / "www");
    writeFile(folder_.path() / "www/index.html", std::string("<html><body>") + kPage + "</body></html>\n");
    writeFile(folder_.path() / "www/report.txt", "the quarterly report\n");
    ReservedPort reserved;
    port_ = reserved.port();
    // One process (no workers switching users), no keep-alive and no session
    // resumption: every request shakes hands anew and shows the card again.
    const std::string conf =
        "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log info;\n"
        "events {}\n"
        "http {\n"
        "  log_format card '$status $ssl_client_s_dn $request';\n"
        "  access_log " + dir + "/access.log card;\n"
        "  client_body_temp_path " + dir + "/tmp; proxy_temp_path " + dir + "/tmp; fastcgi_temp_path " + dir +
        "/tmp; uwsgi_temp_path " + dir + "/tmp; scgi_temp_path " + dir + "/tmp;\n"
        "  keepalive_timeout 0;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
        "    ssl_certificate " + dir + "/server.pem;\n    ssl_certificate_key " + dir + "/server.key;\n"
        "    ssl_client_certificate " + dir + "/ca.pem;\n    ssl_verify_client on;\n"
        "    ssl_session_tickets off;\n    ssl_session_cache off;\n"
        "    root " + dir + "/www;\n"
        "  }\n"
        "}\n";
    writeFile(folder_.path() / "nginx.conf", conf);
    reserved.release();
    nginx_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-p", dir});
    const bool listening = waitFor(
        [this] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(static_cast<std::uint16_t>(port_));
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
          ::close(fd);
          return ok;
        },
        std::chrono::seconds(20));
    if (!listening) {
      throw std::runtime_error("nginx did not start: " + nginxErrors() + nginx_->errors());
    }
  }

  ScopedTempDir folder_;
  ScopedEnv softhsm_;
  ScopedEnv config_;
  int port_ = 0;
  std::optional<ChildProcess> nginx_;
};

}  // namespace veltrix::test
