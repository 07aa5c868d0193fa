// A real browser trusts the server's certificate once the certificate
// manager has put it into the NSS database of the browser's home folder,
// which it creates when the browser has never run.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/certificate_manager.h"
#include "crypto/crypto_trust_store_nss.h"
#include "http/event_loop.h"
#include "server/local_server.h"
#include "session/session_handshake.h"
#include "support/server_test_support.h"
#include "support/test_support.h"
#include "tool_runner.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

class BrowserTrustTest : public testing::Test {
 protected:
  void SetUp() override {
    gchar* chromium = g_find_program_in_path("chromium");
    gchar* certutil = g_find_program_in_path("certutil");
    const bool present = chromium != nullptr && certutil != nullptr;
    g_free(chromium);
    g_free(certutil);
    if (!present) GTEST_SKIP() << "chromium or certutil is not installed";
  }

  void TearDown() override {
    if (server_) test::runOn(loop_.executor(), server_->stop());
  }

  // Starts a server whose material comes from a certificate manager with
  // `store`.
  void startServer(std::shared_ptr<CertificateTrustStore> store) {
    LocalServer::Options options;
    options.runOn(loop_, blocking_);
    const fs::path data = dir_.path() / "data";
    options.tlsMaterial = [data, store] { return CertificateManager(data, store).ensureCertificate(); };
    installSessionAuthentication(options, {.generateKeyPair = [] { return CryptoKeyPair{}; }});
    server_ = LocalServer::create(test::freeLoopbackPort(), std::move(options));
    test::runOn(loop_.executor(), server_->start());
    ASSERT_TRUE(server_->isRunning());
  }

  // What headless Chromium shows for the health route, with `home` as its
  // home folder and a fresh profile.
  std::string browse(const fs::path& home) {
    const fs::path profile = dir_.path() / ("chromium-" + std::to_string(++runs_));
    auto run = test::runTool({"env", "HOME=" + home.string(), "timeout", "90", "chromium", "--headless=new",
                              "--no-sandbox", "--disable-gpu", "--no-first-run", "--password-store=basic",
                              "--user-data-dir=" + profile.string(),
                              "--dump-dom", "https://localhost:" + std::to_string(server_->port()) + "/api/auth/health"});
    return run.output;
  }

  test::ScopedTempDir dir_;
  WorkerThreads blocking_{"Blocking pool", 1};
  EventLoop loop_{2, 2};
  std::shared_ptr<LocalServer> server_;
  int runs_ = 0;
};

TEST_F(BrowserTrustTest, ChromiumFetchesHealthWithoutCertificateErrors) {
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home);
  startServer(std::make_shared<NssTrustStore>(home / ".pki" / "nssdb", NssTrustStore::Options{.createIfMissing = true}));
  ASSERT_TRUE(fs::exists(home / ".pki" / "nssdb" / "cert9.db"));
  const std::string page = browse(home);
  EXPECT_NE(page.find("NeedUserInteraction"), std::string::npos) << page;
}

TEST_F(BrowserTrustTest, ChromiumRefusesTheCertificateWithoutTrust) {
  // The control: the same server with a database that does not hold the
  // certificate shows Chromium's error page, not the answer.
  const fs::path home = dir_.path() / "home";
  fs::create_directories(home / ".pki" / "nssdb");
  auto made = test::runTool({"certutil", "-N", "-d", "sql:" + (home / ".pki" / "nssdb").string(), "--empty-password"});
  ASSERT_TRUE(made.ok) << made.errors;
  startServer(std::make_shared<NssTrustStore>(dir_.path() / "elsewhere",
                                              NssTrustStore::Options{.createIfMissing = true}));
  const std::string page = browse(home);
  EXPECT_EQ(page.find("NeedUserInteraction"), std::string::npos) << page;
}

}  // namespace
}  // namespace veltrix
