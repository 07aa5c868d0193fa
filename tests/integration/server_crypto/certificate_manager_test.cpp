// The server's TLS material on disk, checked with the openssl and certutil
// command-line tools.
#include "crypto/certificate_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>

#include <mutex>
#include <regex>
#include <set>

#include "crypto/crypto_helper.h"
#include "crypto/crypto_trust_store_nss.h"
#include "foundation/log.h"
#include "support/open_file_limit_support.h"
#include "support/test_support.h"
#include "tool_runner.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::runTool;
using test::ScopedTempDir;
using test::writeFile;
using Clock = std::chrono::system_clock;

// Collects the shared log's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    Log().setLevel(LogLevel::verbose);
    Log().setWebConsoleHandler([this](LogLevel level, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, message);
    });
  }
  ~LogCapture() {
    Log().setWebConsoleHandler({});
    Log().setLevel(LogLevel::info);
  }
  bool has(LogLevel level, const std::string& fragment) {
    std::lock_guard lock(mutex_);
    for (auto& [l, m] : lines_) {
      if (l == level && m.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (auto& [l, m] : lines_) text += std::string(logLevelName(l)) + ": " + m + "\n";
    return text;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// A trust store that accepts everything silently, for tests about the files.
class NullTrustStore : public CertificateTrustStore {
 public:
  std::string displayName() const override { return "test store"; }
  AddResult add(const Certificate&, std::string_view) override { return {AddStatus::alreadyPresent, {}}; }
  bool hasTrustSettings(const Certificate&, std::string_view) override { return true; }
  TrustResult setServerTrust(const Certificate&, std::string_view) override { return {true, {}}; }
  RemoveResult removeOthers(const Certificate&, std::string_view) override { return {}; }
};

Clock::time_point utc(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return Clock::from_time_t(::timegm(&tm));
}

int fileMode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class CertificateManagerTest : public testing::Test {
 protected:
  CertificateManager manager(std::shared_ptr<CertificateTrustStore> store = std::make_shared<NullTrustStore>()) {
    return CertificateManager(dataFolder(), std::move(store), [this] { return now_; });
  }
  fs::path dataFolder() const { return dir_.path() / "data" / "profile"; }
  fs::path tls() const { return dataFolder() / "tls"; }

  ScopedTempDir dir_;
  Clock::time_point now_ = Clock::now();
  LogCapture log_;
};

TEST_F(CertificateManagerTest, FirstRunCreatesPrivateFolderAndFiles) {
  auto material = manager().ensureCertificate();
  EXPECT_EQ(fileMode(tls()), 0700);
  EXPECT_EQ(fileMode(dataFolder()), 0700);
  EXPECT_EQ(fileMode(tls() / "key.pem"), 0600);
  EXPECT_EQ(readFile(tls() / "cert.pem"), material.certificatePEM);
  EXPECT_EQ(readFile(tls() / "key.pem"), material.privateKeyPEM);
  EXPECT_TRUE(material.certificatePEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(material.certificatePEM.ends_with("\n-----END CERTIFICATE-----"));
  EXPECT_TRUE(material.privateKeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(material.privateKeyPEM.ends_with("\n-----END PRIVATE KEY-----"));
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: generating new self-signed TLS material"));
  // No temporary files are left beside the pair.
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(tls())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(CertificateManagerTest, MaterialLoadsIntoATlsServerContext) {
  auto material = manager().ensureCertificate();
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  context.use_certificate_chain(boost::asio::buffer(material.certificatePEM));
  context.use_private_key(boost::asio::buffer(material.privateKeyPEM), boost::asio::ssl::context::pem);
  EXPECT_EQ(SSL_CTX_check_private_key(context.native_handle()), 1);
}

TEST_F(CertificateManagerTest, ProfileSeenByOpenSsl) {
  now_ = utc(2030, 1, 1);
  manager().ensureCertificate();
  std::string cert = (tls() / "cert.pem").string();

  auto text = runTool({"openssl", "x509", "-in", cert, "-text", "-noout"});
  ASSERT_TRUE(text.ok) << text.errors;
  const std::string& t = text.output;
  EXPECT_NE(t.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(t.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(t.find("Issuer: CN = Veltrix Local Server, O = Veltrix"), std::string::npos);
  EXPECT_NE(t.find("Subject: CN = Veltrix Local Server, O = Veltrix"), std::string::npos);
  EXPECT_NE(t.find("Not Before: Jan  1 00:00:00 2030 GMT"), std::string::npos);
  EXPECT_NE(t.find("Not After : Dec 30 00:00:00 2039 GMT"), std::string::npos);  // 3650 days
  EXPECT_NE(t.find("NIST CURVE: P-256"), std::string::npos);

  // Exactly four extensions, in this order, only the first two critical,
  // each followed by its value line.
  std::regex extension(R"(\n {12}X509v3 ([A-Za-z ]+):( critical)? *\n {16}([^\n]*))");
  std::vector<std::string> found;
  for (std::sregex_iterator it(t.begin(), t.end(), extension), end; it != end; ++it) {
    found.push_back((*it)[1].str() + ((*it)[2].matched ? " (critical)" : "") + " = " + (*it)[3].str());
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "Basic Constraints (critical) = CA:FALSE",
                       "Key Usage (critical) = Digital Signature, Key Encipherment",
                       "Extended Key Usage = TLS Web Server Authentication",
                       "Subject Alternative Name = DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
                   }));

  // Encodings the text view hides: UTF8String names, UTCTime before 2050,
  // basic constraints as an empty SEQUENCE.
  auto parsed = runTool({"openssl", "asn1parse", "-in", cert});
  ASSERT_TRUE(parsed.ok) << parsed.errors;
  std::regex utf8(R"(UTF8STRING\s+:(Veltrix Local Server|Veltrix)\n)");
  std::regex utcTime("UTCTIME");
  EXPECT_EQ(std::distance(std::sregex_iterator(parsed.output.begin(), parsed.output.end(), utf8), {}), 4);
  EXPECT_EQ(std::distance(std::sregex_iterator(parsed.output.begin(), parsed.output.end(), utcTime), {}), 2);
  EXPECT_NE(parsed.output.find(":X509v3 Basic Constraints\n"), std::string::npos);
  EXPECT_NE(parsed.output.find("[HEX DUMP]:3000\n"), std::string::npos);

  // A positive serial of at most 16 bytes.
  auto serial = runTool({"openssl", "x509", "-in", cert, "-noout", "-serial"});
  ASSERT_TRUE(serial.ok);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(serial.output, m, std::regex("serial=([0-9A-F]+)")));
  EXPECT_LE(m[1].length(), 32);
  EXPECT_TRUE(m[1].length() < 32 || m[1].str()[0] < '8');

  // Valid as its own trust anchor for every name it carries.
  for (auto [option, value] : {std::pair{"-verify_hostname", "localhost"}, std::pair{"-verify_ip", "127.0.0.1"},
                               std::pair{"-verify_ip", "::1"}}) {
    auto verified = runTool({"openssl", "verify", "-attime", "1893600000", "-purpose", "sslserver", "-CAfile", cert,
                             option, value, cert});
    EXPECT_TRUE(verified.ok) << value << ": " << verified.output << verified.errors;
  }
  auto wrongHost = runTool({"openssl", "verify", "-attime", "1893600000", "-CAfile", cert, "-verify_hostname",
                            "example.com", cert});
  EXPECT_FALSE(wrongHost.ok);

  // The key file is the certificate's unencrypted P-256 key.
  auto fromKey = runTool({"openssl", "pkey", "-in", (tls() / "key.pem").string(), "-pubout"});
  auto fromCert = runTool({"openssl", "x509", "-in", cert, "-noout", "-pubkey"});
  ASSERT_TRUE(fromKey.ok && fromCert.ok) << fromKey.errors << fromCert.errors;
  EXPECT_EQ(fromKey.output, fromCert.output);
}

TEST_F(CertificateManagerTest, TimesFrom2050AreGeneralizedTime) {
  now_ = utc(2045, 6, 1);
  manager().ensureCertificate();
  auto parsed = runTool({"openssl", "asn1parse", "-in", (tls() / "cert.pem").string()});
  ASSERT_TRUE(parsed.ok);
  EXPECT_TRUE(std::regex_search(parsed.output, std::regex(R"(UTCTIME\s+:450601000000Z)"))) << parsed.output;
  EXPECT_TRUE(std::regex_search(parsed.output, std::regex(R"(GENERALIZEDTIME\s+:20550530000000Z)")))
      << parsed.output;
}

TEST_F(CertificateManagerTest, StoredPairIsReusedUnchanged) {
  auto first = manager().ensureCertificate();
  log_.clear();
  auto second = manager().ensureCertificate();
  EXPECT_EQ(second.certificatePEM, first.certificatePEM);
  EXPECT_EQ(second.privateKeyPEM, first.privateKeyPEM);
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: loaded existing TLS material from " + tls().string()))
      << log_.all();
  EXPECT_FALSE(log_.has(LogLevel::info, "generating"));
}

TEST_F(CertificateManagerTest, RenewalRules) {
  const auto generatedAt = utc(2030, 1, 1);
  const auto notAfter = generatedAt + std::chrono::seconds(CertificateManager::validitySeconds);
  struct Case {
    const char* name;
    std::function<void(const fs::path& tls)> change;
    Clock::time_point now;
    bool renewed;
    const char* warning;
  };
  std::string otherKey;
  {
    ScopedTempDir other;
    otherKey = CertificateManager(other.path(), std::make_shared<NullTrustStore>()).ensureCertificate().privateKeyPEM;
  }
  const std::vector<Case> cases = {
      {"unchanged, 30 days and a second left", [](auto&) {}, notAfter - 30 * 24h - 1s, false, nullptr},
      {"unchanged, exactly 30 days left", [](auto&) {}, notAfter - 30 * 24h, true, nullptr},
      {"unchanged, expired", [](auto&) {}, notAfter + 1s, true, nullptr},
      {"key.pem missing", [](auto& d) { fs::remove(d / "key.pem"); }, generatedAt, true, nullptr},
      {"cert.pem missing", [](auto& d) { fs::remove(d / "cert.pem"); }, generatedAt, true, nullptr},
      {"cert.pem not a certificate", [](auto& d) { writeFile(d / "cert.pem", "hello"); }, generatedAt, true,
       "CertificateManager: existing cert unparseable (error:"},
      {"cert.pem not UTF-8", [](auto& d) { writeFile(d / "cert.pem", "\xff\xfe"); }, generatedAt, true, nullptr},
      {"key.pem of another pair", [&](auto& d) { writeFile(d / "key.pem", otherKey); }, generatedAt, true,
       "CertificateManager: stored key does not belong to the cert; regenerating"},
      {"key.pem not a key", [](auto& d) { writeFile(d / "key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n"); },
       generatedAt, true, "CertificateManager: stored key does not belong to the cert; regenerating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    Clock::time_point now = generatedAt;
    CertificateManager manager(dir.path(), std::make_shared<NullTrustStore>(), [&] { return now; });
    auto first = manager.ensureCertificate();
    c.change(dir.path() / "tls");
    now = c.now;
    log_.clear();
    auto second = manager.ensureCertificate();
    EXPECT_EQ(second.certificatePEM != first.certificatePEM, c.renewed);
    EXPECT_EQ(second.privateKeyPEM != first.privateKeyPEM, c.renewed);
    EXPECT_EQ(readFile(dir.path() / "tls" / "cert.pem"), second.certificatePEM);
    EXPECT_EQ(readFile(dir.path() / "tls" / "key.pem"), second.privateKeyPEM);
    EXPECT_EQ(fileMode(dir.path() / "tls" / "key.pem"), 0600);
    if (c.warning) {
      EXPECT_TRUE(log_.has(LogLevel::warning, c.warning)) << log_.all();
    }
  }
}

TEST_F(CertificateManagerTest, UnwritableFolderFails) {
  fs::create_directories(dataFolder());
  writeFile(tls(), "a file where the folder belongs");
  EXPECT_THROW(manager().ensureCertificate(), fs::filesystem_error);
}

TEST_F(CertificateManagerTest, UnreadableCertificateTextIsRefusedBeforeTheStore) {
  auto m = manager();
  try {
    m.installInLoginKeychain("no pem here");
    ADD_FAILURE();
  } catch (const CertificateManagerError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Cert PEM unreadable");
  }
  try {
    m.installInLoginKeychain("-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----");
    ADD_FAILURE();
  } catch (const CertificateManagerError& e) {
    EXPECT_EQ(e.code(), -2);
  }
}

// The NSS database: a private one per test, made with certutil.
class NssTrustTest : public CertificateManagerTest {
 protected:
  void SetUp() override {
    gchar* certutil = g_find_program_in_path("certutil");
    if (certutil == nullptr) GTEST_SKIP() << "certutil is not installed (libnss3-tools)";
    g_free(certutil);
    fs::create_directories(database());
    auto made = runTool({"certutil", "-N", "-d", "sql:" + database().string(), "--empty-password"});
    ASSERT_TRUE(made.ok) << made.errors;
  }
  fs::path database() const { return dir_.path() / "nssdb"; }
  std::string listing() {
    auto run = runTool({"certutil", "-L", "-d", "sql:" + database().string()});
    EXPECT_TRUE(run.ok) << run.errors;
    return run.output;
  }
  static int count(const std::string& text, const std::regex& pattern) {
    return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), {}));
  }
};

TEST_F(NssTrustTest, AddsAndTrustsOnceThenLeavesItAlone) {
  auto store = std::make_shared<NssTrustStore>(database());
  manager(store).ensureCertificate();
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: cert added to NSS database")) << log_.all();
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: SSL trust set on cert")) << log_.all();
  std::regex trusted(R"(Veltrix Local Server\s+P,,)");
  EXPECT_EQ(count(listing(), trusted), 1) << listing();

  log_.clear();
  manager(store).ensureCertificate();
  EXPECT_TRUE(log_.has(LogLevel::verbose, "CertificateManager: cert already in NSS database")) << log_.all();
  EXPECT_TRUE(log_.has(LogLevel::verbose, "CertificateManager: cert already trusted in NSS database")) << log_.all();
  EXPECT_EQ(count(listing(), trusted), 1);

  // A renewed certificate replaces the old one under the same nickname.
  const std::string old = test::readFile(tls() / "cert.pem");
  fs::remove(tls() / "key.pem");
  log_.clear();
  auto renewed = manager(store).ensureCertificate();
  ASSERT_NE(renewed.certificatePEM, old);
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: removed 1 old cert(s) from NSS database")) << log_.all();
  EXPECT_EQ(count(listing(), trusted), 1) << listing();
  auto exported = runTool({"certutil", "-L", "-d", "sql:" + database().string(), "-n", "Veltrix Local Server", "-a"});
  ASSERT_TRUE(exported.ok) << exported.errors;
  EXPECT_EQ(exported.output.find(old.substr(28, 64)), std::string::npos) << "the old certificate is still there";
  EXPECT_NE(exported.output.find(renewed.certificatePEM.substr(28, 64)), std::string::npos);
}

TEST_F(NssTrustTest, MissingUserDatabaseIsCreated) {
  const fs::path home = dir_.path() / "home";
  const fs::path created = home / ".pki" / "nssdb";
  manager(std::make_shared<NssTrustStore>(created, NssTrustStore::Options{.createIfMissing = true}))
      .ensureCertificate();
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: created the NSS database at " + created.string()))
      << log_.all();
  EXPECT_EQ(fileMode(home / ".pki"), 0700);
  EXPECT_EQ(fileMode(created), 0700);
  auto run = runTool({"certutil", "-L", "-d", "sql:" + created.string()});
  ASSERT_TRUE(run.ok) << run.errors;
  EXPECT_EQ(count(run.output, std::regex(R"(Veltrix Local Server\s+P,,)")), 1) << run.output;

  // A database that is there is never made again.
  log_.clear();
  manager(std::make_shared<NssTrustStore>(created, NssTrustStore::Options{.createIfMissing = true}))
      .ensureCertificate();
  EXPECT_FALSE(log_.has(LogLevel::info, "created the NSS database")) << log_.all();
}

TEST_F(NssTrustTest, EveryFirefoxProfileTrustsTheCertificate) {
  const fs::path home = dir_.path() / "home";
  const fs::path plain = home / ".mozilla" / "firefox";
  const fs::path elsewhere = dir_.path() / "profiles-elsewhere" / "work";
  const fs::path snap = home / "snap" / "firefox" / "common" / ".mozilla" / "firefox";
  const fs::path flatpak = home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox";
  const fs::path withDatabase[] = {plain / "a1b2.default-release", plain / "unlisted.extra", elsewhere,
                                   snap / "s9.default", flatpak / "f7.default-release"};
  for (const auto& folder : withDatabase) {
    fs::create_directories(folder);
    auto made = runTool({"certutil", "-N", "-d", "sql:" + folder.string(), "--empty-password"});
    ASSERT_TRUE(made.ok) << made.errors;
  }
  // A listed profile that has not run yet (no cert9.db) is left alone.
  fs::create_directories(plain / "fresh.default");
  writeFile(plain / "profiles.ini",
            "[General]\r\nStartWithLastProfile=1\r\n\r\n"
            "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\nPath=a1b2.default-release\r\n\r\n"
            "[Profile1]\r\nName=work\r\nIsRelative=0\r\nPath=" + elsewhere.string() + "\r\n\r\n"
            "[Profile2]\r\nName=fresh\r\nIsRelative=1\r\nPath=fresh.default\r\n\r\n"
            "[Install4F96D1932A9F858E]\r\nDefault=a1b2.default-release\r\n");

  auto found = NssTrustStore::firefoxProfileDatabases(home);
  std::set<fs::path> expected;
  for (const auto& folder : withDatabase) expected.insert(fs::canonical(folder));
  EXPECT_EQ(std::set<fs::path>(found.begin(), found.end()), expected);
  EXPECT_EQ(found.size(), expected.size()) << "a profile found twice";

  std::vector<std::shared_ptr<CertificateTrustStore>> stores;
  for (auto& store : NssTrustStore::forFirefoxProfiles(home)) stores.push_back(std::move(store));
  CertificateManager(dataFolder(), stores, [this] { return now_; }).ensureCertificate();
  for (const auto& folder : withDatabase) {
    SCOPED_TRACE(folder.string());
    auto run = runTool({"certutil", "-L", "-d", "sql:" + folder.string()});
    ASSERT_TRUE(run.ok) << run.errors;
    // Firefox takes only a trust anchor as trusted.
    EXPECT_EQ(count(run.output, std::regex(R"(Veltrix Local Server\s+C,,)")), 1) << run.output;
  }
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: cert added to NSS database of Firefox profile "
                                       "a1b2.default-release"))
      << log_.all();
  EXPECT_FALSE(fs::exists(plain / "fresh.default" / "cert9.db"));
}

TEST_F(NssTrustTest, PresentWithoutTrustGetsTrust) {
  auto material = manager().ensureCertificate();
  auto added = runTool({"sh", "-c", "printf '%s' \"$1\" | certutil -A -d \"$2\" -n 'Veltrix Local Server' -t ,, -a",
                        "sh", material.certificatePEM, "sql:" + database().string()});
  ASSERT_TRUE(added.ok) << added.errors;
  manager(std::make_shared<NssTrustStore>(database())).ensureCertificate();
  EXPECT_TRUE(log_.has(LogLevel::verbose, "CertificateManager: cert already in NSS database")) << log_.all();
  EXPECT_TRUE(log_.has(LogLevel::info, "CertificateManager: SSL trust set on cert")) << log_.all();
  EXPECT_EQ(count(listing(), std::regex(R"(Veltrix Local Server\s+P,,)")), 1) << listing();
}

TEST_F(NssTrustTest, MissingToolOrDatabaseOnlyWarns) {
  struct Case {
    const char* name;
    fs::path database;
    std::string certutil;
    const char* warning;
  };
  const Case cases[] = {
      {"no certutil", database(), (dir_.path() / "missing" / "certutil").string(), "certutil not found"},
      {"no certutil in PATH", database(), "certutil-that-does-not-exist", "certutil-that-does-not-exist not found"},
      {"no database", dir_.path() / "no-such-db", "certutil", "no NSS database at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto material = manager(std::make_shared<NssTrustStore>(c.database, c.certutil)).ensureCertificate();
    EXPECT_FALSE(material.certificatePEM.empty());
    EXPECT_TRUE(log_.has(LogLevel::warning, "CertificateManager: cannot use the NSS database (")) << log_.all();
    EXPECT_TRUE(log_.has(LogLevel::warning, c.warning)) << log_.all();
  }
}

TEST_F(NssTrustTest, FailingToolOnlyWarns) {
  fs::path fake = dir_.path() / "fake-certutil";
  writeFile(fake, "#!/bin/sh\ncat >/dev/null\necho 'certutil: the database is locked' >&2\nexit 3\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto material = manager(std::make_shared<NssTrustStore>(database(), fake.string())).ensureCertificate();
  EXPECT_FALSE(material.privateKeyPEM.empty());
  EXPECT_TRUE(log_.has(LogLevel::warning, "CertificateManager: adding cert to NSS database failed (exit status 3: "
                                          "certutil: the database is locked)"))
      << log_.all();
  EXPECT_TRUE(log_.has(LogLevel::warning, "CertificateManager: setting SSL trust on cert failed (exit status 3"))
      << log_.all();
}

TEST_F(NssTrustTest, HangingToolIsStopped) {
  fs::path fake = dir_.path() / "hanging-certutil";
  writeFile(fake, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto start = std::chrono::steady_clock::now();
  manager(std::make_shared<NssTrustStore>(database(), fake.string(), 200ms)).ensureCertificate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(log_.has(LogLevel::warning, "CertificateManager: adding cert to NSS database failed (certutil timed out)"))
      << log_.all();
}

// certutil, like every program the application starts, gets the soft
// open-file limit the application was started with, not its raised one.
TEST_F(NssTrustTest, ToolGetsTheOriginalOpenFileLimit) {
  const std::string limit = test::startWithLowOpenFileLimit();
  fs::path fake = dir_.path() / "limit-certutil";
  const fs::path seen = dir_.path() / "limit.txt";
  writeFile(fake, "#!/bin/sh\ncat >/dev/null\nulimit -n > '" + seen.string() + "'\n");
  fs::permissions(fake, fs::perms::owner_all);
  manager(std::make_shared<NssTrustStore>(database(), fake.string())).ensureCertificate();
  EXPECT_EQ(readFile(seen), limit);
}

}  // namespace
}  // namespace veltrix
