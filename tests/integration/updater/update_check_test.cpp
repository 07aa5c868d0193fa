// Guards the update check against a release feed on loopback over real TLS:
// an update is offered only when its archive came from the manifest's own
// host over https, is newer, matches the manifest's hash and carries a valid
// signature of the release key; every refusal leaves nothing offered and
// nothing pending, with its own log line. Then applyUpdate() hands only an
// unchanged archive to the installer.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "integration/updater/feed_fixture.h"
#include "release/signature.h"
#include "unit/windows/log_capture.h"

namespace veltrix::updater {
namespace {
namespace fs = std::filesystem;

constexpr const char* kFeedFile = "latest-linux-x64.json";

// The members are public because the captureless lambdas in RefusalsTable change the fixture
// through a plain reference to it. Services hold a raw pointer to http_ and callbacks that capture
// `this`, so none may outlive the fixture.
class UpdateCheckTest : public ::testing::Test {
 public:
  UpdateCheckTest() {
    net::HttpClient::Options options;
    // The feed's certificate is signed by the test server's own CA, so the client has to be told
    // of it or the TLS handshake would fail.
    options.extraCaFile = server_.caFile();
    http_ = net::HttpClient::create(options);
    archiveBytes_ = test::releaseArchiveBytes(tmp_.path() / "stage", "2.0.0.0", 100000);
    // The stage lies under the download root that downloads() walks, so it goes before any check
    // runs.
    fs::remove_all(tmp_.path() / "stage");
    test::writeFile(server_.feed() / "New-2.0.0.0.tar.gz", archiveBytes_);
    test::signFile(server_.feed() / "New-2.0.0.0.tar.gz");
    // The hash is taken from the file in the feed, so it has to be computed after the archive is
    // written. A test that replaces the archive must renew it, as publishArchive() does.
    manifest_ = {{"latestVersion", "2.0.0.0"},
                 {"latestUrl", server_.https("/New-2.0.0.0.tar.gz")},
                 {"sha256", *release::sha256Hex(server_.feed() / "New-2.0.0.0.tar.gz")}};
  }

  // Changes to manifest_ reach the service only through this call; editing the member alone leaves
  // the old feed file in place.
  void publish() { test::writeFile(server_.feed() / kFeedFile, manifest_.dump()); }
  // Serves `bytes` signed under the release key as the feed's archive.
  void publishArchive(const std::string& bytes) {
    // Signature and hash are both renewed here, so a refusal of these bytes comes from what the
    // archive holds and not from the earlier checks. The manifest still has to be published
    // afterwards.
    const fs::path file = server_.feed() / "New-2.0.0.0.tar.gz";
    test::writeFile(file, bytes);
    test::signFile(file);
    manifest_["sha256"] = *release::sha256Hex(file);
  }

  std::shared_ptr<UpdateService> makeService(std::optional<std::string> pageAnswer) {
    UpdateService::Options options;
    options.http = http_.get();
    options.downloadRoot = [root = tmp_.path()] { return std::optional<fs::path>(root); };
    options.configuredUrl = server_.https("/");
    options.currentVersion = "1.0.0.0";
    options.feedFileName = kFeedFile;
    options.architecture = "x64";
    options.publicKeyPem = publicKey_;
    options.allowHttp = allowHttp_;
    options.maxDownloadBytes = maxDownload_;
    // Both runners call the work inline, so safeCheck() and applyUpdate() have finished, callbacks
    // included, when they return. The tests read results straight afterwards without waiting.
    options.runOffMain = [](std::function<void()> work) { work(); };
    options.runOnMain = [](std::function<void()> work) { work(); };
    options.installationRoot = installation_;
    options.runningFrom = "/opt/build tree";
    options.lockFile = tmp_.path() / "lock";
    options.logFile = tmp_.path() / "New Quorvale.log";
    // Records the command line and reports success without starting anything, so a test can look
    // at the exact arguments for the helper.
    options.spawnDetached = [this](const std::vector<std::string>& argv, std::string*) {
      spawned_ = argv;
      return true;
    };
    return std::make_shared<UpdateService>(
        std::move(options), [this](const std::string& version) { offers_.push_back(version); },
        [pageAnswer] { return pageAnswer; });
  }

  // Compares the start of the message because several lines end in parts a row cannot know
  // beforehand, such as the computed hash or a URL with the server's port.
  bool logged(LogLevel level, const std::string& prefix) const {
    for (const auto& [l, m] : log_.lines()) {
      if (l == level && m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Finds archives anywhere under the download root. extension() sees the last suffix alone, so
  // "x.tar.gz" counts while "x.tar.gz.sig" and "x.tar.gz.refused" do not.
  std::vector<fs::path> downloads() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      if (e.is_regular_file() && e.path().extension() == ".gz") files.push_back(e.path());
    }
    return files;
  }

  test::FeedServer server_;
  test::ScopedTempDir tmp_;
  test::ScopedTempDir scratch_;  // archives made for a row, outside the download root
  test::LogCapture log_;
  std::unique_ptr<net::HttpClient> http_;
  std::string archiveBytes_;
  nlohmann::json manifest_;
  std::string publicKey_ = test::testReleaseKey(true);
  bool allowHttp_ = false;
  // 4 GiB. The shift needs the 64-bit type: 4 << 30 is 4294967296, which does not fit a 32-bit
  // int.
  std::uint64_t maxDownload_ = std::uint64_t{4} << 30;
  std::optional<fs::path> installation_;
  std::vector<std::string> offers_;
  std::vector<std::string> spawned_;
};

TEST_F(UpdateCheckTest, NewerSignedReleaseIsDownloadedVerifiedAndOffered) {
  publish();
  auto service = makeService("");
  // Refusals return the same 86400 (24 * 60 * 60), as RefusalsTable checks, so a bad feed does not
  // change when the next check is due.
  EXPECT_EQ(service->safeCheck(), 86400);
  EXPECT_EQ(offers_, std::vector<std::string>{"2.0.0.0"});
  const auto pending = service->pendingUpdate();
  ASSERT_TRUE(pending) << ::testing::PrintToString(log_.messages());
  EXPECT_EQ(pending->version, "2.0.0.0");
  // The local name is built from version and architecture, not taken from the URL, whose last part
  // is "New-2.0.0.0.tar.gz". The file sits one folder below "quorvale-update", hence the two
  // parent steps in the next check.
  EXPECT_EQ(pending->archivePath.filename(), "New-quorvale-2.0.0.0-linux-x64.tar.gz");
  EXPECT_EQ(pending->archivePath.parent_path().parent_path().filename(), "quorvale-update");
  EXPECT_EQ(test::readFile(pending->archivePath), archiveBytes_);
  EXPECT_EQ(service->pendingVersion(), "2.0.0.0");
  EXPECT_TRUE(log_.contains(LogLevel::info, "Update 2.0.0.0 ready at " + pending->archivePath.string()));

  // The next daily check finds the verified file and offers it again
  // without fetching it: the feed no longer serves it.
  fs::remove(server_.feed() / "New-2.0.0.0.tar.gz");
  service->safeCheck();
  EXPECT_EQ(offers_.size(), 2u);
}

TEST_F(UpdateCheckTest, RefusalsTable) {
  const std::string noSignature = "Update signature missing or invalid — discarding.";
  const struct {
    const char* name;
    // Runs before publish() and makeService(), so it may change the manifest, the feed's files or
    // the fixture's settings.
    std::function<void(UpdateCheckTest&)> arrange;
    std::optional<std::string> page;
    LogLevel level;
    std::string line;  // a prefix
  } kCases[] = {
      {"wrong hash", [](UpdateCheckTest& t) { t.manifest_["sha256"] = std::string(64, 'a'); }, "", LogLevel::error,
       "Update hash mismatch (expected " + std::string(64, 'a') + ", got "},
      {"no hash", [](UpdateCheckTest& t) { t.manifest_.erase("sha256"); }, "", LogLevel::error,
       "latest.json has no sha256 — refusing to apply the update."},
      {"no signature", [](UpdateCheckTest& t) { fs::remove(t.server_.feed() / "New-2.0.0.0.tar.gz.sig"); }, "",
       LogLevel::error, noSignature},
      {"signature of other bytes",
       [](UpdateCheckTest& t) { test::signFile(t.server_.feed() / "New-2.0.0.0.tar.gz", "other bytes"); }, "",
       LogLevel::error, noSignature},
      {"signature cut short",
       [](UpdateCheckTest& t) { test::writeFile(t.server_.feed() / "New-2.0.0.0.tar.gz.sig", "short"); }, "",
       LogLevel::error, noSignature},
      {"signature with bytes after it",
       [](UpdateCheckTest& t) {
         const fs::path sig = t.server_.feed() / "New-2.0.0.0.tar.gz.sig";
         // The genuine signature plus one byte: a reader that took just the length it needs and
         // ignored the rest would accept it.
         test::writeFile(sig, test::readFile(sig) + "x");
       },
       "", LogLevel::error, noSignature},
      {"no key built in", [](UpdateCheckTest& t) { t.publicKey_.clear(); }, "", LogLevel::error, noSignature},
      {"foreign download host",
       [](UpdateCheckTest& t) { t.manifest_["latestUrl"] = t.server_.https("/New-2.0.0.0.tar.gz", "localhost"); }, "",
       LogLevel::error, "Update download host doesn't match the manifest host — refusing. ("},
      {"older version", [](UpdateCheckTest& t) { t.manifest_["latestVersion"] = "0.9"; }, "", LogLevel::verbose,
       "No update: latest 0.9 vs current 1.0.0.0."},
      {"version that does not parse", [](UpdateCheckTest& t) { t.manifest_["latestVersion"] = "../../2"; }, "",
       LogLevel::verbose, "No update: latest ../../2 vs current 1.0.0.0."},
      {"no download URL", [](UpdateCheckTest& t) { t.manifest_["latestUrl"] = ""; }, "", LogLevel::warning,
       "latest.json missing latestVersion/latestUrl."},
      {"manifest with a number", [](UpdateCheckTest& t) { t.manifest_["sha256"] = 5; }, "", LogLevel::error,
       "Update check failed: "},
      {"http feed", [](UpdateCheckTest&) {}, std::string(), LogLevel::error, "Update feed is not https — refusing. ("},
      {"file feed", [](UpdateCheckTest&) {}, "file:///etc/", LogLevel::warning,
       "Invalid update manifest URL: file:///etc/"},
      {"file download", [](UpdateCheckTest& t) { t.manifest_["latestUrl"] = "file:///etc/passwd"; }, "",
       LogLevel::error, "Update download host doesn't match the manifest host — refusing. ("},
      {"http download",
       [](UpdateCheckTest& t) {
         t.manifest_["latestUrl"] = "http://127.0.0.1:" + t.server_.https("").substr(18) + "/New-2.0.0.0.tar.gz";
       },
       "", LogLevel::error, "Update download is not https — refusing. ("},
      {"download over the size bound", [](UpdateCheckTest& t) { t.maxDownload_ = 1000; }, "", LogLevel::error,
       "Update check failed: "},
      {"missing archive", [](UpdateCheckTest& t) { fs::remove(t.server_.feed() / "New-2.0.0.0.tar.gz"); }, "",
       LogLevel::error, "Update check failed: the server answered status 404"},
      {"archive with an entry outside its top folder",
       [](UpdateCheckTest& t) {
         const fs::path file = t.server_.feed() / "New-2.0.0.0.tar.gz";
         fs::copy_file(VELTRIX_TESTS_DIR "/../fuzz/corpus/release_archive/bad-dotdot.tar.gz", file,
                       fs::copy_options::overwrite_existing);
         // Signed and hashed anew, so that the entry's name is the reason for the refusal and not
         // the signature or the hash.
         test::signFile(file);
         t.manifest_["sha256"] = *release::sha256Hex(file);
       },
       "", LogLevel::error,
       "Update archive refused (a name with \"..\": \"new-veltrix-2.0.0.0-linux-x64/../evil\") — discarding."},
      // A correctly signed archive whose tree is not what the feed names
      // would only be refused by the installer.
      {"archive of another version",
       [](UpdateCheckTest& t) { t.publishArchive(test::releaseArchiveBytes(t.scratch_.path() / "other", "1.2.0.0", 1000)); },
       "", LogLevel::error, "Update archive holds version 1.2.0.0 for x64, not 2.0.0.0 for x64 — refusing it."},
      {"archive for another architecture",
       [](UpdateCheckTest& t) {
         t.publishArchive(test::releaseArchiveBytes(t.scratch_.path() / "other", "2.0.0.0", 1000, "arm64"));
       },
       "", LogLevel::error, "Update archive holds version 2.0.0.0 for arm64, not 2.0.0.0 for x64 — refusing it."},
      {"archive without its marker",
       [](UpdateCheckTest& t) {
         // Called for its side effect of laying out the tree under scratch_; the archive it
         // publishes is replaced at the end of this row.
         t.publishArchive(test::releaseArchiveBytes(t.scratch_.path() / "other", "2.0.0.0", 1000));
         fs::remove(t.scratch_.path() / "other" / "new-veltrix-2.0.0.0-linux-x64" / ".new-veltrix-installation");
         // Packs the tree again without its marker, naming the one top folder so that trees from
         // earlier rows stay out. A failed ASSERT leaves this lambda alone: the row goes on, but
         // the test is already marked as failed.
         ASSERT_EQ(std::system(("/bin/tar --create --gzip --file '" + (t.scratch_.path() / "other.tar.gz").string() +
                                "' --directory '" + (t.scratch_.path() / "other").string() +
                                "' new-veltrix-2.0.0.0-linux-x64")
                                   .c_str()),
                   0);
         t.publishArchive(test::readFile(t.scratch_.path() / "other.tar.gz"));
       },
       "", LogLevel::error, "Update archive holds no installation marker, not 2.0.0.0 for x64 — refusing it."},
      {"feed switched off", [](UpdateCheckTest&) {}, "NONE", LogLevel::info,
       "Auto-update disabled (update URL resolved to \"none\" or empty)."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Saved before arrange() so that the row's changes can be undone; a row that changes another
    // member needs its own restore at the end of the loop.
    const nlohmann::json saved = manifest_;
    const std::string savedKey = publicKey_;
    c.arrange(*this);
    publish();
    std::optional<std::string> page = c.page;
    // The server's address is known only at run time, so this row's page is filled in here. The
    // match is by name: renaming the row without this line would check the https feed instead.
    if (std::string(c.name) == "http feed") page = server_.http("/");
    // A new service for each row, so no pending update is carried over in memory.
    auto service = makeService(page);
    EXPECT_EQ(service->safeCheck(), 86400);
    EXPECT_TRUE(logged(c.level, c.line)) << ::testing::PrintToString(log_.messages());
    // offers_ is not cleared between rows, so one wrong offer also fails the rows after it; the
    // first failing trace is the one to read.
    EXPECT_TRUE(offers_.empty());
    EXPECT_FALSE(service->pendingUpdate());
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(downloads().empty()) << downloads().front();
    // Put the feed back for the next row.
    manifest_ = saved;
    publicKey_ = savedKey;
    maxDownload_ = std::uint64_t{4} << 30;
    test::writeFile(server_.feed() / "New-2.0.0.0.tar.gz", archiveBytes_);
    // Signed after the archive is written back, since the signature covers the file's bytes. This
    // also restores a .sig that the row removed or damaged.
    test::signFile(server_.feed() / "New-2.0.0.0.tar.gz");
    // Removes refusal records too. Several rows serve the same archive, and a record from one
    // could end a later row with "was refused before" instead of its own reason.
    fs::remove_all(tmp_.path() / "quorvale-update");
    // Several rows expect the same signature line, so an old entry would let a later row pass
    // without logging anything.
    log_.clear();
  }
}

// An archive refused once, by the check or by the update helper (which
// leaves the same record), is neither offered nor fetched again; another
// archive at the same address is.
TEST_F(UpdateCheckTest, RefusedArchiveIsNotOfferedAgain) {
  publishArchive(test::releaseArchiveBytes(scratch_.path() / "other", "1.2.0.0", 1000));
  publish();
  auto service = makeService("");
  service->safeCheck();
  EXPECT_TRUE(log_.contains(LogLevel::error,
                            "Update archive holds version 1.2.0.0 for x64, not 2.0.0.0 for x64 — refusing it."));
  // With the archive gone, a second fetch would end in a 404 and "Update check failed", so the
  // line expected below shows that the refusal was decided without a download.
  fs::remove(server_.feed() / "New-2.0.0.0.tar.gz");
  log_.clear();
  service->safeCheck();
  EXPECT_TRUE(log_.contains(LogLevel::info, "Update 2.0.0.0 was refused before — not offered again."))
      << ::testing::PrintToString(log_.messages());
  EXPECT_TRUE(offers_.empty());
  EXPECT_FALSE(service->pendingUpdate());

  // The right archive is offered; once the installer refused it, a new
  // process of the application does not offer it again.
  fs::remove_all(scratch_.path() / "other");
  // Version and URL stay as they were and only the hash differs, so the offer below shows that a
  // refusal is tied to the archive's hash.
  publishArchive(archiveBytes_);
  publish();
  auto next = makeService("");
  next->safeCheck();
  ASSERT_EQ(offers_, std::vector<std::string>{"2.0.0.0"});
  const fs::path archive = next->pendingUpdate()->archivePath;
  // Stands in for the update helper, whose record is a file beside the archive with ".refused"
  // added to its name, holding the hash and a line break.
  test::writeFile(archive.string() + ".refused", manifest_["sha256"].get<std::string>() + "\n");
  offers_.clear();
  log_.clear();
  // A fresh service has no memory of the refusal and can learn of it only from the record on disk.
  makeService("")->safeCheck();
  EXPECT_TRUE(offers_.empty());
  EXPECT_TRUE(log_.contains(LogLevel::info, "Update 2.0.0.0 was refused before — not offered again."));
  // The refused archive is deleted as well, although its hash and signature were good.
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(UpdateCheckTest, SwitchingOffWithdrawsThePendingUpdate) {
  publish();
  auto service = makeService("");
  service->safeCheck();
  ASSERT_TRUE(service->pendingUpdate());
  // Copied beforehand, because the pending update is gone once updating is switched off.
  const fs::path archive = service->pendingUpdate()->archivePath;
  service->disableUpdating();
  EXPECT_FALSE(fs::exists(archive));
  // Withdrawal uses the same callback as an offer, with an empty version.
  EXPECT_EQ(offers_, (std::vector<std::string>{"2.0.0.0", ""}));
  EXPECT_EQ(service->pendingVersion(), "");
}

TEST_F(UpdateCheckTest, ApplyHandsOnlyTheUnchangedArchiveToTheInstaller) {
  publish();
  // Set before makeService(), which copies it into the options. The spaces check that the path
  // reaches the helper as a single argument.
  installation_ = tmp_.path() / "inst dir" / "New Veltrix";
  auto service = makeService("");
  service->safeCheck();
  const auto pending = service->pendingUpdate();
  ASSERT_TRUE(pending);

  // Without the tree's helper there is nothing to start.
  std::optional<ApplyResult> result;
  service->applyUpdate([&](ApplyResult r) { result = r; });
  // An optional without a value is unequal to any result, so this also fails if the callback was
  // not called at all.
  EXPECT_EQ(result, ApplyResult::applyFailed);
  EXPECT_TRUE(spawned_.empty());

  const fs::path helper = *installation_ / "lib" / "New Veltrix" / "new-veltrix-update";
  fs::create_directories(helper.parent_path());
  // An empty file with mode 0755 is enough, because spawnDetached only records. The same service
  // now succeeds, so the helper is looked up when applying and not when the service is made.
  test::writeFile(helper, "");
  fs::permissions(helper, fs::perms(0755));
  result.reset();
  service->applyUpdate([&](ApplyResult r) { result = r; });
  ASSERT_EQ(result, ApplyResult::installerLaunched) << ::testing::PrintToString(log_.messages());
  // The tree's own helper, at its fixed place, is run in place.
  ASSERT_EQ(spawned_.size(), 10u);
  EXPECT_EQ(spawned_[0], helper.string());
  EXPECT_EQ(spawned_[1], std::to_string(::getpid()));
  // The start time that goes with the PID: it lets the helper tell this process from a later one
  // that was given the same number, so it must hold a real value.
  EXPECT_NE(spawned_[2], "0");
  EXPECT_EQ(spawned_[3], pending->archivePath.string());
  EXPECT_EQ(spawned_[4], installation_->string());
  EXPECT_EQ(spawned_[5], pending->sha256);
  EXPECT_EQ(spawned_[6], "2.0.0.0");
  EXPECT_EQ(spawned_[7], "x64");
  EXPECT_EQ(spawned_[8], (tmp_.path() / "lock").string());
  // The helper's refusals go to the application's log.
  EXPECT_EQ(spawned_[9], (tmp_.path() / "New Quorvale.log").string());

  // One byte changed after the check.
  std::string bytes = test::readFile(pending->archivePath);
  // Flips one bit and keeps the length, so a comparison of sizes would not notice the change.
  bytes[10] ^= 1;
  test::writeFile(pending->archivePath, bytes);
  // Still holds the arguments of the successful launch; without this the emptiness check below
  // would fail.
  spawned_.clear();
  result.reset();
  service->applyUpdate([&](ApplyResult r) { result = r; });
  EXPECT_EQ(result, ApplyResult::applyFailed);
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(log_.contains(LogLevel::error,
                            "DMG no longer matches the verified hash — refusing to apply (possible tampering)."));
}

TEST_F(UpdateCheckTest, ApplyRefusesOutsideAnInstallation) {
  publish();
  // installation_ is left unset, so there is no tree to replace even though a verified update has
  // been downloaded. The log line expected below names the runningFrom value that makeService()
  // sets.
  auto service = makeService("");
  service->safeCheck();
  std::optional<ApplyResult> result;
  service->applyUpdate([&](ApplyResult r) { result = r; });
  EXPECT_EQ(result, ApplyResult::applyFailed);
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(log_.contains(LogLevel::error, "Auto-update requires a bundled .app (running from /opt/build tree)."));
}

}  // namespace
}  // namespace veltrix::updater
