#pragma once

// A throwaway Kerberos realm with a company file host, for the HTTP client's
// tests, inside a private network namespace that the test process enters
// (private_network.h):
// a real KDC (krb5kdc) with a database made in a temporary folder under a
// random master password, the user's ticket in a private credentials cache
// (kinit), and apache with mod_auth_gssapi on 127.0.0.1, whose /private/
// path takes only Negotiate. Its keytab holds a service key for both of its
// names, HTTP/localhost and HTTP/127.0.0.1, so that a client offering a
// ticket to either name gets in: whether it does is the client's choice.
// /to-address/ and /to-name/ redirect from one name to the other.
//
// The realm lives in the environment (KRB5_CONFIG, KRB5_KDC_PROFILE,
// KRB5CCNAME) while the object lives; nothing touches /etc.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/net/private_network.h"

namespace veltrix::test {

class KerberosRealm {
 public:
  static constexpr const char* kRealm = "CORP.TEST";
  static constexpr const char* kUser = "alice";
  static constexpr int kKdcPort = 8888;
  // The default port: the page offers a ticket to a listed host on that
  // port only (libsoup reads "http://host" in its trusted URIs as port 80).
  static constexpr int kWebPort = 80;

  static std::optional<std::string> unavailable() {
    if (auto why = PrivateNetwork::unavailable({"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                                                "/usr/bin/kinit", "/usr/sbin/apache2",
                                                "/usr/lib/apache2/modules/mod_auth_gssapi.so"})) {
      return why;
    }
    if (getpwnam("www-data") == nullptr) return "no user 'www-data' for apache";
    return std::nullopt;
  }

  // `addresses`: extra addresses on the namespace's loopback device, for a
  // company network (company_network.h) that shares the realm's namespace.
  explicit KerberosRealm(const std::vector<std::string>& addresses = {})
      : config_("KRB5_CONFIG", (folder_.path() / "krb5.conf").string()),
        kdcProfile_("KRB5_KDC_PROFILE", (folder_.path() / "kdc.conf").string()),
        cache_("KRB5CCNAME", "FILE:" + (folder_.path() / "ccache").string()),
        keytab_("KRB5_KTNAME", (folder_.path() / "nothing.keytab").string()),
        clientKeytab_("KRB5_CLIENT_KTNAME", (folder_.path() / "nothing.keytab").string()),
        network_(addresses) {
    const std::string dir = folder_.path().string();
    // Names as written: no DNS, no reverse lookup, no search domain added to
    // "localhost".
    writeFile(folder_.path() / "krb5.conf",
              std::string("[libdefaults]\n"
                          "  default_realm = ") + kRealm + "\n"
              "  dns_canonicalize_hostname = false\n"
              "  rdns = false\n"
              "  qualify_shortname = \"\"\n"
              "  dns_lookup_kdc = false\n"
              "  dns_lookup_realm = false\n"
              "  udp_preference_limit = 1\n"
              "[realms]\n"
              "  " + kRealm + " = {\n"
              "    kdc = 127.0.0.1:" + std::to_string(kKdcPort) + "\n"
              "  }\n");
    writeFile(folder_.path() / "kdc.conf",
              std::string("[kdcdefaults]\n"
                          "  kdc_ports = ") + std::to_string(kKdcPort) + "\n"
              "  kdc_tcp_ports = " + std::to_string(kKdcPort) + "\n"
              "[realms]\n"
              "  " + kRealm + " = {\n"
              "    database_name = " + dir + "/principal\n"
              "    key_stash_file = " + dir + "/stash\n"
              "    acl_file = " + dir + "/kadm5.acl\n"
              "  }\n"
              "[logging]\n"
              "  kdc = FILE:" + dir + "/kdc.log\n");
    writeFile(folder_.path() / "kadm5.acl", "");
    run({"/usr/sbin/kdb5_util", "-r", kRealm, "create", "-s", "-P", randomPassword()});
    admin("addprinc -randkey " + std::string(kUser));
    admin("addprinc -randkey HTTP/localhost");
    admin("addprinc -randkey HTTP/127.0.0.1");
    admin("ktadd -k " + dir + "/user.keytab " + kUser);
    admin("ktadd -k " + dir + "/http.keytab HTTP/localhost HTTP/127.0.0.1");

    kdc_.emplace(std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-r", kRealm});
    if (!PrivateNetwork::waitListening(kKdcPort)) throw std::runtime_error("krb5kdc did not start: " + kdc_->errors());
    // The user's ticket, from the user's own key (no terminal to type into).
    run({"/usr/bin/kinit", "-k", "-t", dir + "/user.keytab", kUser});
    startApache();
  }

  const std::filesystem::path& folder() const { return folder_.path(); }

  // A keytab holding the present key of `service` ("HTTP/127.0.0.1", one of
  // the realm's), owned by `owner` (the server that reads it). The key stays
  // as it is: apache's keytab keeps working.
  std::filesystem::path serviceKeytab(const std::string& service, const std::string& file, const char* owner) {
    const std::filesystem::path keytab = folder_.path() / file;
    admin("ktadd -k " + keytab.string() + " -norandkey " + service);
    const passwd* user = getpwnam(owner);
    if (user == nullptr) throw std::runtime_error(std::string("no user '") + owner + "'");
    if (::chown(keytab.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
    return keytab;
  }
  // Forgets the user's ticket, as kdestroy does.
  void signOut() { run({"/usr/bin/kdestroy", "-q"}); }

  std::string principal() const { return std::string(kUser) + "@" + kRealm; }
  // The protected file's address on the web host under `host`; "/to-address/"
  // and "/to-name/" for `folder` redirect to it under 127.0.0.1 and localhost.
  static std::string fileUrl(const std::string& host, const std::string& folder = "/private/") {
    return "http://" + host + ":" + std::to_string(kWebPort) + folder + "report.txt";
  }
  static constexpr const char* kContents = "quarterly figures\n";

  // apache's access log: one line per request, "<status> user=<user or ->
  // negotiate=<1 or -> <request line>". The ticket itself is never logged.
  std::vector<std::string> accessLog() const { return PrivateNetwork::lines(apacheFolder() / "access.log"); }

  // The access log's lines from the `from`th on, one text.
  std::string logSince(std::size_t from) const {
    std::string seen;
    const auto lines = accessLog();
    for (std::size_t i = from; i < lines.size(); ++i) seen += lines[i] + "\n";
    return seen;
  }

  std::string apacheErrors() const { return PrivateNetwork::text(apacheFolder() / "error.log"); }

 private:
  std::filesystem::path apacheFolder() const { return folder_.path() / "apache"; }

  static std::string randomPassword() {
    std::random_device device;
    std::string password;
    for (int i = 0; i < 32; ++i) password += "0123456789abcdefghijklmnopqrstuvwxyz"[device() % 36];
    return password;
  }

  static void run(const std::vector<std::string>& argv) { PrivateNetwork::run(argv); }
  void admin(const std::string& query) { run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", query}); }

  void startApache() {
    // apache's workers run as www-data: what they read must be theirs.
    const passwd* user = getpwnam("www-data");
    const std::filesystem::path dir = apacheFolder();
    std::filesystem::create_directories(dir / "www" / "private");
    writeFile(dir / "www" / "private" / "report.txt", kContents);
    ::chmod(folder_.path().c_str(), 0755);
    const std::string keytab = (folder_.path() / "http.keytab").string();
    if (::chown(keytab.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("chown failed");
    const std::string modules = "/usr/lib/apache2/modules/";
    const std::string d = dir.string();
    writeFile(dir / "apache.conf",
              "ServerRoot " + d + "\n"
              "DefaultRuntimeDir " + d + "\n"
              "PidFile " + d + "/apache.pid\n"
              "Mutex file:" + d + " default\n"
              "LoadModule mpm_event_module " + modules + "mod_mpm_event.so\n"
              "LoadModule authn_core_module " + modules + "mod_authn_core.so\n"
              "LoadModule authz_core_module " + modules + "mod_authz_core.so\n"
              "LoadModule authz_user_module " + modules + "mod_authz_user.so\n"
              "LoadModule setenvif_module " + modules + "mod_setenvif.so\n"
              "LoadModule alias_module " + modules + "mod_alias.so\n"
              "LoadModule auth_gssapi_module " + modules + "mod_auth_gssapi.so\n"
              "User www-data\n"
              "Group www-data\n"
              "Listen 127.0.0.1:" + std::to_string(kWebPort) + "\n"
              "ServerName localhost\n"
              "DocumentRoot " + d + "/www\n"
              "ErrorLog " + d + "/error.log\n"
              "LogLevel info auth_gssapi:debug\n"
              "SetEnvIf Authorization \"^Negotiate \" negotiate=1\n"
              "LogFormat \"%>s user=%u negotiate=%{negotiate}e %r\" company\n"
              "CustomLog " + d + "/access.log company\n"
              // A host that sends the client on to the other name.
              "Redirect /to-address/ http://127.0.0.1:" + std::to_string(kWebPort) + "/private/\n"
              "Redirect /to-name/ http://localhost:" + std::to_string(kWebPort) + "/private/\n"
              "<Location /private/>\n"
              "  AuthType GSSAPI\n"
              "  AuthName \"company files\"\n"
              "  GssapiCredStore keytab:" + keytab + "\n"
              "  GssapiAllowedMech krb5\n"
              "  Require valid-user\n"
              "</Location>\n");
    apache_.emplace(std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", (dir / "apache.conf").string()});
    if (!PrivateNetwork::waitListening(kWebPort)) throw std::runtime_error("apache did not start: " + apacheErrors() + apache_->errors());
  }

  ScopedTempDir folder_;
  ScopedEnv config_;
  ScopedEnv kdcProfile_;
  ScopedEnv cache_;
  // No keytab of the machine's or the user's: the ticket in the cache is all
  // the client has.
  ScopedEnv keytab_;
  ScopedEnv clientKeytab_;
  // Entered before the body runs: the realm's servers start inside it.
  PrivateNetwork network_;
  std::optional<ChildProcess> kdc_;
  std::optional<ChildProcess> apache_;
};

}  // namespace veltrix::test
