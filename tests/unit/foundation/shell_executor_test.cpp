/*
 * Drives the shell executor against a fake desktop whose tables say which type a file has and
 * which applications handle it, and which records every launch, default open and shown item. The
 * tests then compare those records with what the call returned: a running application when a
 * process was launched, null when the desktop was merely asked or nothing was opened. The last
 * test covers the running-application object alone, with its termination handlers.
 */
#include "foundation/shell_executor.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_desktop_apps.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::FakeDesktopApps;
using test::ScopedTempDir;

constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kZip = "application/zip";

AppEntry app(const std::string& id) { return AppEntry{id, id, "/apps/" + id, ""}; }

// Sets up a desktop where docx has a default and a second application, zip has an application but
// no default, and https has a browser. Tests change these tables after the executor is built and
// expect it to see the change.
class ShellExecutorTest : public testing::Test {
 protected:
  ShellExecutorTest() {
    apps_.typeByExtension = {{"docx", kDocx}, {"zip", kZip}};
    apps_.defaultByType = {{kDocx, app("writer.desktop")}, {"x-scheme-handler/https", app("browser.desktop")}};
    apps_.appsByType = {{kDocx, {app("writer.desktop"), app("editor.desktop")}},
                        {kZip, {app("archiver.desktop")}},
                        {"x-scheme-handler/https", {app("browser.desktop")}}};
    // The document must really exist, because a path to a missing file takes another route through
    // open().
    document_ = (dir_.path() / "report.docx").string();
    test::writeFile(document_, "PK");
    documentUri_ = "file://" + document_;
  }

  // What the file-type lookup would answer for docx.
  FileTypeInfo docxInfo() const {
    FileTypeInfo info;
    info.extensionName = "docx";
    info.isRegistered = true;
    info.defaultAppURL = "file:///apps/writer.desktop";
    info.openHandlers = {{"Writer", "writer.desktop", true, std::nullopt, "file:///apps/writer.desktop"},
                         {"Editor", "editor.desktop", false, std::nullopt, "file:///apps/editor.desktop"}};
    return info;
  }

  ScopedTempDir dir_;
  std::string document_;
  std::string documentUri_;
  FakeDesktopApps apps_;
  // Built from apps_, so it has to be declared after it.
  ShellExecutor shell_{apps_};
};

TEST_F(ShellExecutorTest, BlankTargetOpensNothing) {
  for (const char* blank : {"", "   ", " \t "}) {
    SCOPED_TRACE(std::string("'") + blank + "'");
    // Even file information that names a default application must not get a blank target launched.
    EXPECT_EQ(shell_.open(blank, docxInfo()), nullptr);
    EXPECT_EQ(shell_.open(blank, std::nullopt, ShellExecutor::Verb::edit), nullptr);
    EXPECT_EQ(shell_.openWithApp(blank, "writer.desktop"), nullptr);
  }
  EXPECT_TRUE(apps_.launches.empty());
  EXPECT_TRUE(apps_.defaultOpens.empty());
}

TEST_F(ShellExecutorTest, ExistingFileWithoutInfoUsesTheDefaultForItsContent) {
  // The content decides first: a file named .docx that holds a zip archive.
  apps_.typeOfFileByPath[document_] = kZip;
  // The zip type has no default in the fixture; this one has to win over the writer, which the
  // name's extension would give.
  apps_.defaultByType[kZip] = app("archiver.desktop");
  auto running = shell_.open(document_, std::nullopt);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->appId(), "archiver.desktop");
  ASSERT_EQ(apps_.launches.size(), 1u);
  EXPECT_EQ(apps_.launches[0].uri, documentUri_);

  // No default for the content: the name's type gives one.
  apps_.defaultByType.erase(kZip);
  running = shell_.open(document_, std::nullopt);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->appId(), "writer.desktop");

  // No default at all: the desktop is asked, and there is no process to answer.
  apps_.defaultByType.clear();
  EXPECT_EQ(shell_.open(document_, std::nullopt), nullptr);
  EXPECT_EQ(apps_.defaultOpens, std::vector<std::string>{documentUri_});
}

TEST_F(ShellExecutorTest, InfoDefaultApplicationOpensFilesAndUrls) {
  auto running = shell_.open(document_, docxInfo());
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->appId(), "writer.desktop");

  // The query must reach the application unchanged, so the recorded address is compared whole.
  const std::string url = "https://tenant.example.com/sites/x/report.docx?web=1";
  running = shell_.open(url, docxInfo());
  ASSERT_NE(running, nullptr);
  ASSERT_EQ(apps_.launches.size(), 2u);
  EXPECT_EQ(apps_.launches[1].appId, "writer.desktop");
  EXPECT_EQ(apps_.launches[1].uri, url);
  EXPECT_TRUE(apps_.defaultOpens.empty());
}

TEST_F(ShellExecutorTest, UrlWithoutInfoGoesToTheDesktopAndAnswersNone) {
  EXPECT_EQ(shell_.open("https://example.com/page", std::nullopt), nullptr);
  EXPECT_EQ(apps_.defaultOpens, std::vector<std::string>{"https://example.com/page"});
  EXPECT_TRUE(apps_.launches.empty());
}

TEST_F(ShellExecutorTest, NeitherPathNorUrlAnswersNone) {
  const std::string missing = (dir_.path() / "missing.docx").string();
  // The information names a default application, yet a missing file is not launched with it; its
  // file URI goes to the desktop instead.
  EXPECT_EQ(shell_.open(missing, docxInfo()), nullptr);
  EXPECT_TRUE(apps_.launches.empty());
  EXPECT_EQ(apps_.defaultOpens, std::vector<std::string>{"file://" + missing});
}

TEST_F(ShellExecutorTest, OpenWithAppAcceptsOnlyApplicationsListedForTheType) {
  struct Case {
    const char* label;
    std::string target;
    std::string appId;
    bool launched;
  };
  // An application is accepted only if it is listed for a type of the target. A URL has two
  // sources: the extension in its path, so report.docx allows the editor, and its scheme, so a
  // plain https page allows the browser but not the editor. A missing file can still be typed by
  // its name, but "gone" has no extension and so allows nothing.
  const Case kCases[] = {
      {"listed for the file", document_, "editor.desktop", true},
      {"default for the file", document_, "writer.desktop", true},
      {"listed for another type", document_, "archiver.desktop", false},
      {"unknown id", document_, "nosuch.desktop", false},
      {"a path as id", document_, "/bin/sh", false},
      {"empty id", document_, "", false},
      {"listed for the URL's document", "https://example.com/a/report.docx", "editor.desktop", true},
      {"listed for the URL's scheme", "https://example.com/page", "browser.desktop", true},
      {"not listed for the URL", "https://example.com/page", "editor.desktop", false},
      {"missing file named by type", (dir_.path() / "gone.docx").string(), "editor.desktop", true},
      {"missing file of no type", (dir_.path() / "gone").string(), "editor.desktop", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The fake keeps adding to this list, so it is emptied to make the count below belong to this
    // case alone.
    apps_.launches.clear();
    auto running = shell_.openWithApp(c.target, c.appId);
    EXPECT_EQ(running != nullptr, c.launched);
    // A refused id must leave no launch behind, not merely return null.
    ASSERT_EQ(apps_.launches.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(apps_.launches[0].appId, c.appId);
    }
  }
  // The file's content type counts as well as its name.
  apps_.typeOfFileByPath[document_] = kZip;
  // The same pair was refused in the table above; only the content type has changed.
  EXPECT_NE(shell_.openWithApp(document_, "archiver.desktop"), nullptr);
}

TEST_F(ShellExecutorTest, LaunchWithoutProcessAnswersNone) {
  // The launch itself still happens and is recorded, but there is no process to hand back, so null
  // here does not mean that nothing was started.
  apps_.launchGivesProcess = false;
  EXPECT_EQ(shell_.openWithApp(document_, "writer.desktop"), nullptr);
  EXPECT_EQ(apps_.launches.size(), 1u);
}

TEST_F(ShellExecutorTest, OpenFileAndShowInFolder) {
  shell_.openFile(document_);
  // The empty path must add nothing, which the single recorded open below confirms.
  shell_.openFile("");
  EXPECT_EQ(apps_.defaultOpens, std::vector<std::string>{documentUri_});

  shell_.showInFolder(document_);
  EXPECT_EQ(apps_.shownItems, std::vector<std::string>{documentUri_});

  // With no file manager to select the item, the folder that contains it is opened instead, and
  // the document itself is not.
  apps_.fileManagerPresent = false;
  apps_.defaultOpens.clear();
  shell_.showInFolder(document_);
  EXPECT_EQ(apps_.defaultOpens, std::vector<std::string>{"file://" + dir_.path().string()});
}

TEST(RunningAppTest, TerminationHandlersRunOnce) {
  RunningApp running(123, "x.desktop");
  int early = 0;
  running.onTerminated([&] { ++early; });
  EXPECT_FALSE(running.isTerminated());
  running.markTerminated();
  // A repeated notice of the end must not run the handlers again, hence the count of one below.
  running.markTerminated();
  EXPECT_TRUE(running.isTerminated());
  EXPECT_EQ(early, 1);
  int late = 0;
  // A handler added after the end runs at once; otherwise its caller would wait for an event that
  // has already passed.
  running.onTerminated([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace veltrix
