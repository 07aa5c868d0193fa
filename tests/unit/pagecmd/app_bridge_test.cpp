#include "pagecmd/app_bridge.h"

#include <gtest/gtest.h>

#include "unit/foundation/fake_desktop_apps.h"
#include "unit/pagecmd/fakes.h"

namespace veltrix {
namespace {

using nlohmann::json;
using namespace veltrix::test;

class AppBridgeTest : public ::testing::Test {
 protected:
  AppBridgeTest() {
    app->server = std::make_unique<FakeServer>();
    desktopApps->typeByExtension = {{"pdf", "application/pdf"}, {"dir", "inode/directory"}};
    bridge = makeBridge();
  }

  std::shared_ptr<AppBridge> makeBridge() {
    AppBridge::Services services;
    services.ledger = &ledger;
    services.savePanel = savePanel;
    services.cookies = cookies;
    services.signIn = signIn;
    services.desktopApps = desktopApps;
    services.settings = settings.access();
    services.downloadsFolder = [this] { return downloads; };
    return std::make_shared<AppBridge>(app, services);
  }

  FakeLedger ledger;
  FakeSettings settings;
  std::optional<std::string> downloads = "/home/u/Downloads";
  std::shared_ptr<FakePageApp> app = std::make_shared<FakePageApp>();
  std::shared_ptr<FakeSavePanel> savePanel = std::make_shared<FakeSavePanel>();
  std::shared_ptr<FakeCookieJar> cookies = std::make_shared<FakeCookieJar>();
  std::shared_ptr<FakeSignIn> signIn = std::make_shared<FakeSignIn>();
  std::shared_ptr<FakeDesktopApps> desktopApps = std::make_shared<FakeDesktopApps>();
  std::shared_ptr<AppBridge> bridge;
};

TEST_F(AppBridgeTest, DownloadOutcomesFollowThePagesStatus) {
  static const struct {
    const char* status;
    std::optional<bool> outcome;  // none: the waiter keeps waiting
  } kCases[] = {
      {"complete", true}, {"cancel", false}, {"canceled", false}, {"failed", false}, {"Complete", std::nullopt},
      {"42%", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/tmp/dl/file.docx";
    ASSERT_TRUE(bridge->beginDownload(path));
    EXPECT_EQ(ledger.calls.back().op, "issue");
    EXPECT_EQ(ledger.calls.back().detail, "staged");
    bridge->notifyDownloadProgress(path, c.status);
    EXPECT_EQ(bridge->takeDownloadOutcome(path), c.outcome);
    EXPECT_EQ(bridge->isAwaited(path), !c.outcome.has_value());
    bridge->failDownload(path);  // end whatever is left
    EXPECT_FALSE(bridge->isAwaited(path));
  }
}

TEST_F(AppBridgeTest, AStatusWrittenWithAnotherPathFormStillReachesItsWaiter) {
  ASSERT_TRUE(bridge->beginDownload("/tmp/dl/file.docx"));
  bridge->notifyDownloadProgress("/tmp//dl//file.docx", "complete");
  EXPECT_EQ(bridge->takeDownloadOutcome("/tmp/dl/file.docx"), true);
}

TEST_F(AppBridgeTest, PathsNobodyAwaitsRecordNothing) {
  ledger.issue(bridge->page(), "/tmp/saved.txt", SaveKind::saveAs);
  bridge->notifyDownloadProgress("/tmp/saved.txt", "complete");
  EXPECT_EQ(bridge->takeDownloadOutcome("/tmp/saved.txt"), std::nullopt);
  // No grant for this page: the ledger answers nothing, nothing is recorded.
  ASSERT_TRUE(bridge->beginDownload("/tmp/other.txt"));
  ledger.grants.clear();
  bridge->notifyDownloadProgress("/tmp/other.txt", "complete");
  EXPECT_EQ(bridge->takeDownloadOutcome("/tmp/other.txt"), std::nullopt);
  // An empty file name never reaches the ledger.
  const auto notifies = ledger.count("notify");
  bridge->notifyDownloadProgress("", "complete");
  EXPECT_EQ(ledger.count("notify"), notifies);
}

TEST_F(AppBridgeTest, BeginningADownloadForgetsAnOldOutcome) {
  ASSERT_TRUE(bridge->beginDownload("/tmp/a.bin"));
  bridge->notifyDownloadProgress("/tmp/a.bin", "failed");
  ASSERT_TRUE(bridge->beginDownload("/tmp/a.bin"));
  EXPECT_EQ(bridge->takeDownloadOutcome("/tmp/a.bin"), std::nullopt);
  EXPECT_TRUE(bridge->isAwaited("/tmp/a.bin"));
}

TEST_F(AppBridgeTest, PathsThatCannotBeGrantedAreNotAwaited) {
  EXPECT_FALSE(bridge->beginDownload(""));
  EXPECT_EQ(ledger.count("issue"), 0);
  EXPECT_FALSE(bridge->beginDownload("relative/file.txt"));
  EXPECT_EQ(ledger.count("issue"), 1);  // refused there, with its warning
  EXPECT_FALSE(bridge->isAwaited("relative/file.txt"));
}

TEST_F(AppBridgeTest, AbandoningSavesFailsAwaitedDownloadsOnly) {
  bridge->abandonSaves();  // nothing granted: nothing recorded
  ASSERT_TRUE(bridge->beginDownload("/tmp/a.bin"));
  ledger.issue(bridge->page(), "/tmp/save-as.txt", SaveKind::saveAs);
  bridge->abandonSaves();
  EXPECT_EQ(bridge->takeDownloadOutcome("/tmp/a.bin"), false);
  EXPECT_EQ(bridge->takeDownloadOutcome("/tmp/save-as.txt"), std::nullopt);
  EXPECT_TRUE(ledger.grants.empty());
}

TEST_F(AppBridgeTest, LoginStatusRules) {
  static const struct {
    const char* name;
    std::optional<std::string> ownerBefore;
    bool signedIn;
    std::optional<std::string> email;
    std::optional<std::string> ownerAfter;
    bool pinned;
  } kCases[] = {
      {"signed in with an address", std::nullopt, true, "me@x.org", "me@x.org", true},
      {"spaces around the address are kept", std::nullopt, true, " me@x.org ", " me@x.org ", true},
      {"no address", "old@x.org", true, std::nullopt, "old@x.org", false},
      {"blank address", "old@x.org", true, " \t ", "old@x.org", false},
      {"unknown in capitals, padded", "old@x.org", true, "  UNKNOWN ", "old@x.org", false},
      {"a line break is not blank", std::nullopt, true, "\n", "\n", true},
      {"signed out clears the owner", "me@x.org", false, "me@x.org", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    app->calls.clear();
    app->server->owner = c.ownerBefore;
    app->server->signedIn.reset();
    bridge->setLoginStatus(c.signedIn, c.email);
    EXPECT_EQ(app->server->signedIn, c.signedIn);
    EXPECT_EQ(app->server->owner, c.ownerAfter);
    EXPECT_EQ(!app->calls.empty(), c.pinned);
  }
}

TEST_F(AppBridgeTest, LoginStatusWithoutServerOrApplicationChangesNothing) {
  ScopedLogCapture log;
  app->server.reset();
  bridge->setLoginStatus(true, "me@x.org");
  EXPECT_TRUE(app->calls.empty());
  app.reset();
  bridge->setLoginStatus(false, std::nullopt);
  EXPECT_EQ(log.count("AppBridge.setLoginStatus(signedIn=true, email=me@x.org)"), 1);
  EXPECT_EQ(log.count("AppBridge.setLoginStatus(signedIn=false, email=nil)"), 1);
}

TEST_F(AppBridgeTest, SavePanelRequests) {
  static const struct {
    const char* suggestion;
    std::optional<std::string> lastPath;
    std::optional<std::string> downloads;
    SavePanelRequest expected;
  } kCases[] = {
      {"report.pdf", std::nullopt, "/home/u/Downloads",
       {"report.pdf", SavePanelRequest::FileType{"application/pdf", "pdf"}, "/home/u/Downloads"}},
      {"folder/sub/Report.PDF", "/home/u/Documents", "/home/u/Downloads",
       {"Report.PDF", SavePanelRequest::FileType{"application/pdf", "PDF"}, "/home/u/Documents"}},
      {"notes", std::nullopt, std::nullopt, {"notes", std::nullopt, std::nullopt}},
      {"archive.unknownext", std::nullopt, "/d", {"archive.unknownext", std::nullopt, "/d"}},
      {"odd.dir", std::nullopt, "/d", {"odd.dir", std::nullopt, "/d"}},  // not data
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.suggestion);
    EXPECT_EQ(savePanelRequest(c.suggestion, c.lastPath, c.downloads, *desktopApps), c.expected);
  }
}

TEST_F(AppBridgeTest, AChosenPathIsGrantedAndRemembered) {
  std::optional<std::string> answer;
  bridge->getOpenFileName("a/b/report.pdf", [&](std::string path) { answer = path; });
  ASSERT_EQ(savePanel->requests.size(), 1u);
  EXPECT_EQ(savePanel->requests[0].name, "report.pdf");
  EXPECT_EQ(savePanel->requests[0].startFolder, "/home/u/Downloads");
  savePanel->answer("/home/u/Documents/report.pdf");
  EXPECT_EQ(answer, "/home/u/Documents/report.pdf");
  EXPECT_EQ(settings.values.lastPath, "/home/u/Documents");
  EXPECT_EQ(settings.saves, 1);
  ASSERT_EQ(ledger.count("issue"), 1);
  EXPECT_EQ(ledger.calls.back().detail, "saveAs");
  EXPECT_EQ(ledger.calls.back().page, bridge->page());

  bridge->getOpenFileName("next.pdf", [](std::string) {});
  EXPECT_EQ(savePanel->requests[1].startFolder, "/home/u/Documents");
}

TEST_F(AppBridgeTest, ACancelledPanelAnswersEmptyAndKeepsTheSettings) {
  settings.values.lastPath = "/home/u/Old";
  std::optional<std::string> answer;
  bridge->getOpenFileName("x.pdf", [&](std::string path) { answer = path; });
  savePanel->answer(std::nullopt);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(settings.values.lastPath, "/home/u/Old");
  EXPECT_EQ(settings.saves, 0);
  EXPECT_EQ(ledger.count("issue"), 0);
}

TEST_F(AppBridgeTest, APageClosedWhileThePanelIsOpenGetsNoGrant) {
  bool open = true;
  bridge->setPageOpenTest([&] { return open; });
  std::optional<std::string> answer;
  bridge->getOpenFileName("x.pdf", [&](std::string path) { answer = path; });
  open = false;
  savePanel->answer("/home/u/x.pdf");
  EXPECT_EQ(answer, "/home/u/x.pdf");
  EXPECT_EQ(ledger.count("issue"), 0);
}

TEST_F(AppBridgeTest, CookiePurgeLogsItsCount) {
  ScopedLogCapture log;
  bool done = false;
  bridge->clearAuthCookies([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(log.count("Cleared 0 AAD cookie(s)"), 1);

  cookies->cookies = {{"LOGIN.LIVE.COM", "a", nullptr}, {"login.windows.net", "b", nullptr},
                      {"evillogin.live.com", "c", nullptr}};
  bridge->clearAuthCookies([] {});
  EXPECT_EQ(cookies->removed, (std::vector<std::string>{"LOGIN.LIVE.COM", "login.windows.net"}));
  EXPECT_EQ(log.count("Cleared 2 AAD cookie(s)"), 1);
}

TEST_F(AppBridgeTest, UpdateCommands) {
  EXPECT_EQ(bridge->getPendingUpdateVersion(), "");  // no updater
  bridge->applyUpdate();
  EXPECT_EQ(app->calls, std::vector<std::string>{"updateFailedAlert"});

  app->calls.clear();
  app->update = std::make_unique<FakeUpdater>();
  EXPECT_EQ(bridge->getPendingUpdateVersion(), "");
  app->update->version = "2.1.0";
  EXPECT_EQ(bridge->getPendingUpdateVersion(), "2.1.0");
  bridge->applyUpdate();
  EXPECT_EQ(app->calls, std::vector<std::string>{"updateFailedAlert"});
  app->calls.clear();
  app->update->result = ApplyResult::installerLaunched;
  bridge->applyUpdate();
  EXPECT_EQ(app->calls, std::vector<std::string>{"terminate"});

  app.reset();
  EXPECT_EQ(bridge->getPendingUpdateVersion(), "");
  bridge->applyUpdate();  // nothing to reach, nothing happens
}

TEST_F(AppBridgeTest, PreviewRelayGoesThroughTheApplication) {
  bridge->openPreview();
  bridge->previewToChild("to child");
  bridge->previewToParent("to parent");
  bridge->closePreview();
  EXPECT_EQ(app->calls,
            (std::vector<std::string>{"openPreview", "toPreview to child", "toMain to parent", "closePreview"}));
  app.reset();
  bridge->previewToChild("lost");  // no application: nothing, no error
}

TEST_F(AppBridgeTest, LateAnswersAfterTheBridgeHasGoneStillComplete) {
  std::optional<std::string> answer;
  bridge->getOpenFileName("x.pdf", [&](std::string path) { answer = path; });
  bridge.reset();
  savePanel->answer("/home/u/x.pdf");
  EXPECT_EQ(answer, "/home/u/x.pdf");
  EXPECT_EQ(ledger.count("issue"), 0);
}

TEST_F(AppBridgeTest, AFolderChosenAfterThePageWentAwayIsStillRemembered) {
  // The preview window closes (and its bridge goes) while its panel is open.
  bridge->getOpenFileName("x.pdf", [](std::string) {});
  bridge.reset();
  savePanel->answer("/home/u/Reports/x.pdf");
  EXPECT_EQ(settings.values.lastPath, "/home/u/Reports");
  EXPECT_EQ(settings.saves, 1);
}

}  // namespace
}  // namespace veltrix
