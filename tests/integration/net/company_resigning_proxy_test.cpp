// Guards the app's own requests behind a company proxy that inspects TLS: a
// real squid (ssl-bump) opens every https tunnel and shows the client a copy
// of the origin's certificate re-signed by the company's root. With that root
// installed in the system's trust store (the client is given no CA of its
// own), the clipboard's downloads, a drag's downloads, the identity
// platform's keys and token answers and the update feed and archive all work,
// and squid's log shows each request it opened. Without it, each fails with
// the host and the root's name in what the caller or the log is told, and
// nothing is left written. In the private network namespace of
// company_network.h.

#include <gtest/gtest.h>

#include <future>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "company_network.h"
#include "dragout/drag_staging.h"
#include "http/worker_threads.h"
#include "integration/updater/feed_fixture.h"
#include "net/http_client.h"
#include "release/signature.h"
#include "session/http_getter.h"
#include "session/jwks_cache.h"
#include "signin/token_client.h"
#include "support/log_lines.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CompanyNetwork;
using test::ScopedEnv;
using namespace std::chrono_literals;

constexpr const char* kFiles = "https://files.corp.test:8443";
constexpr const char* kIdentity = "https://keys.corp.test:8443/";
constexpr const char* kTenant = "corp.test";

// What a power's caller was told: nothing when it worked.
using Failure = std::optional<std::string>;

class CompanyInspectionTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = CompanyNetwork::inspectionUnavailable()) GTEST_SKIP() << *why;
    markMainThread();
    network_.emplace(CompanyNetwork::Options{.inspect = true});
    publishRelease();
    ClipboardStore::Options storeOptions;
    storeOptions.tempFolder = [this]() -> std::optional<fs::path> { return written() / "clipboard"; };
    storeOptions.emit = [](const std::string&, const json&) {};
    fs::create_directories(written() / "clipboard");
    store_ = std::make_shared<ClipboardStore>(clipboard_, storeOptions);
  }

  // A client as the app makes one, trusting the system's store and nothing
  // else, on a computer whose administrator installed the company's root in
  // it, or did not.
  void trust(bool companyRoot) {
    if (companyRoot) network_->trustInspectionRoot();
    http_ = net::HttpClient::create({});
  }

  // Where the powers write: nothing else goes there.
  fs::path written() const { return dir_.path() / "written"; }

  // Every regular file under written().
  std::vector<fs::path> filesWritten() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(written())) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }

  Failure clipboardWrite() {
    auto payload = ClipboardWritePayload::fromJson(
        {{"items",
          {{{"kind", "file"}, {"name", "clip.txt"}, {"size", 20}, {"downloadUrl", std::string(kFiles) + "/file/clip.txt"}},
           {{"kind", "file"}, {"name", "Folder/clip2.txt"}, {"size", 20},
            {"downloadUrl", std::string(kFiles) + "/file/clip2.txt"}}}}});
    EXPECT_TRUE(payload);
    std::optional<WriteOutcome> outcome;
    ClipboardWriter::write(*payload, store_, *http_, [&](WriteOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(test::pumpMainUntil([&] { return outcome.has_value(); }, 120s));
    if (!outcome) return "no outcome";
    if (const auto* error = std::get_if<ClipboardError>(&*outcome)) return error->message;
    const auto& result = std::get<WriteResult>(*outcome);
    EXPECT_EQ(result.failures, 0);
    const auto paths = clipboard_formats::filePathsFromUriList(clipboard_->bytesOf("text/uri-list").value_or(""));
    EXPECT_EQ(paths.size(), 2u);
    if (paths.size() == 2) {
      EXPECT_EQ(test::readFile(paths[0]), "contents of clip.txt");
      EXPECT_EQ(test::readFile(paths[1] / "clip2.txt"), "contents of clip2.txt");
    }
    return std::nullopt;
  }

  Failure drag() {
    std::vector<ClipboardItem> files(1);
    files[0].name = "drag.txt";
    files[0].downloadUrl = std::string(kFiles) + "/file/drag.txt";
    dragout::DragStaging::Options options;
    options.parent = written() / "drag";
    options.client = http_.get();
    fs::create_directories(*options.parent);
    auto staging = dragout::DragStaging::start(std::move(files), {}, options);
    EXPECT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }, 120s));
    if (staging->failures() > 0) {
      const fs::path folder = staging->folder();
      staging.reset();
      // The staging folder goes with the staging.
      EXPECT_TRUE(test::waitFor([&] { return !fs::exists(folder); }));
      return "the drag's file did not arrive";
    }
    EXPECT_EQ(staging->arrived().size(), 1u);
    if (!staging->arrived().empty()) {
      EXPECT_EQ(test::readFile(staging->arrived()[0]), "contents of drag.txt");
    }
    return std::nullopt;
  }

  Failure identityKeys() {
    CryptoHelper::JWKSCache keys(kIdentity, std::make_shared<ClientHttpGetter>(http_, ClientHttpGetter::Options{}),
                                 blocking_.executor());
    try {
      const auto found = keys.keys(kTenant, "company-key");
      EXPECT_EQ(found.size(), 1u);
      EXPECT_EQ(found.empty() ? "" : found[0].kid, "company-key");
      return std::nullopt;
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  Failure redeemToken() {
    TokenClient tokens(*http_, kIdentity, [](std::function<void()> work) { work(); });
    std::promise<AuthProtocol::Outcome<json>> answered;
    tokens.redeem(kTenant, {{"grant_type", "authorization_code"}, {"code", "from-the-browser"}},
                  [&](AuthProtocol::Outcome<json> outcome) { answered.set_value(std::move(outcome)); });
    auto future = answered.get_future();
    if (future.wait_for(120s) != std::future_status::ready) return "no answer";
    const auto outcome = future.get();
    if (const auto* error = std::get_if<AuthError>(&outcome)) return error->message;
    EXPECT_EQ(std::get<json>(outcome).value("access_token", ""), "company-token");
    return std::nullopt;
  }

  Failure checkForUpdate() {
    updater::UpdateService::Options options;
    options.http = http_.get();
    options.downloadRoot = [root = written() / "update"] { return std::optional<fs::path>(root); };
    options.configuredUrl = std::string(kFiles) + "/feed/";
    options.currentVersion = "1.0.0.0";
    options.feedFileName = "latest-linux-x64.json";
    options.architecture = "x64";
    options.publicKeyPem = test::testReleaseKey(true);
    options.runOffMain = [](std::function<void()> work) { work(); };
    options.runOnMain = [](std::function<void()> work) { work(); };
    options.lockFile = dir_.path() / "lock";
    auto service = std::make_shared<updater::UpdateService>(
        std::move(options), [](const std::string&) {}, [] { return std::optional<std::string>(""); });
    try {
      service->check();
    } catch (const std::exception& error) {
      return error.what();
    }
    const auto pending = service->pendingUpdate();
    if (!pending) return "no update offered";
    EXPECT_EQ(pending->version, "2.0.0.0");
    EXPECT_EQ(test::readFile(pending->archivePath), releaseBytes_);
    return std::nullopt;
  }

 protected:
  void publishRelease() {
    const fs::path feed = network_->folder() / "feed";
    fs::create_directories(feed);
    releaseBytes_ = test::releaseArchiveBytes(dir_.path() / "stage", "2.0.0.0", 100000);
    test::writeFile(feed / "New-2.0.0.0.tar.gz", releaseBytes_);
    test::signFile(feed / "New-2.0.0.0.tar.gz");
    const json manifest = {{"latestVersion", "2.0.0.0"},
                           {"latestUrl", std::string(kFiles) + "/feed/New-2.0.0.0.tar.gz"},
                           {"sha256", *release::sha256Hex(feed / "New-2.0.0.0.tar.gz")}};
    test::writeFile(feed / "latest-linux-x64.json", manifest.dump());
  }

  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv noProxy_{"no_proxy", std::nullopt};
  ScopedEnv https_{"https_proxy", "http://127.0.0.1:3128"};
  test::ScopedTempDir dir_;
  WorkerThreads blocking_{"Blocking pool", 1};
  std::optional<CompanyNetwork> network_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<test::FakeClipboard> clipboard_ = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<ClipboardStore> store_;
  std::string releaseBytes_;
};

const struct {
  const char* name;
  Failure (CompanyInspectionTest::*run)();
  // Which host it asks, and the requests squid opens for it.
  const char* host;
  std::vector<const char*> opened;
  // Whether the caller's own error names host and issuer; where it does
  // not (the clipboard's write answers how many files failed, the keys
  // that discovery failed), the log's line for the failure does.
  bool callerHearsWhy;
} kPowers[] = {
    {"the clipboard's downloads", &CompanyInspectionTest::clipboardWrite, "files.corp.test",
     {"GET https://files.corp.test:8443/file/clip.txt", "GET https://files.corp.test:8443/file/clip2.txt"}, false},
    {"a drag's download", &CompanyInspectionTest::drag, "files.corp.test",
     {"GET https://files.corp.test:8443/file/drag.txt"}, false},
    {"the identity platform's keys", &CompanyInspectionTest::identityKeys, "keys.corp.test",
     {"GET https://keys.corp.test:8443/corp.test/v2.0/.well-known/openid-configuration",
      "GET https://keys.corp.test:8443/corp.test/discovery/keys"},
     false},
    {"a token answer", &CompanyInspectionTest::redeemToken, "keys.corp.test",
     {"POST https://keys.corp.test:8443/corp.test/oauth2/v2.0/token"}, true},
    {"the update feed and archive", &CompanyInspectionTest::checkForUpdate, "files.corp.test",
     {"GET https://files.corp.test:8443/feed/latest-linux-x64.json", "GET https://files.corp.test:8443/feed/New-2.0.0.0.tar.gz",
      "GET https://files.corp.test:8443/feed/New-2.0.0.0.tar.gz.sig"},
     true},
};

TEST_F(CompanyInspectionTest, EveryRequestWorksWithTheCompanyRootTrusted) {
  trust(true);
  for (const auto& power : kPowers) {
    SCOPED_TRACE(power.name);
    const Failure failure = (this->*power.run)();
    EXPECT_FALSE(failure) << *failure << "\n" << network_->squidErrors();
    // squid logged what it saw inside the tunnel: it opened each request.
    for (const char* request : power.opened) EXPECT_TRUE(network_->waitProxied(request)) << request;
  }
}

TEST_F(CompanyInspectionTest, WithoutTheRootEachFailsNamingHostAndIssuerAndWritesNothing) {
  trust(false);
  for (const auto& power : kPowers) {
    SCOPED_TRACE(power.name);
    const std::string why = std::string(power.host) +
                            ": the certificate is issued by 'Example Inspection CA', which this computer does not trust";
    test::ScopedLogLines log;
    const Failure failure = (this->*power.run)();
    ASSERT_TRUE(failure);
    if (power.callerHearsWhy) {
      EXPECT_EQ(*failure, why);
    }
    EXPECT_TRUE(log.contains(why)) << *failure;
    EXPECT_EQ(filesWritten(), std::vector<fs::path>{});
    // The client never sent a request into the tunnel it did not trust.
    for (const char* request : power.opened) EXPECT_FALSE(network_->proxied(request)) << request;
  }
}

}  // namespace
}  // namespace veltrix
