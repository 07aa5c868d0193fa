// File types and launching over the real GIO registry, inside a private
// desktop of fixture applications (see DesktopFixture).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop_fixture.h"
#include "fake_file_manager.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/file_type_info.h"
#include "foundation/shell_executor.h"
#include "support/open_file_limit_support.h"

namespace veltrix {
namespace {

test::DesktopFixture* gFixture = nullptr;
// The soft open-file limit this process "was started with" (see main()).
std::string gStartLimit;

const test::DesktopFixture& fixture() { return *gFixture; }

// The executor and the file types under test, over GIO's registry.
struct TestDesktop {
  GioDesktopApps apps;
  ShellExecutor shell{apps};
  FileTypeLookup fileTypes{apps};
};

std::string fileUri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string result(uri);
  g_free(uri);
  return result;
}

// Waits for `condition` while the default main context runs, which reaps the
// launched applications.
bool waitWithMainContext(const std::function<bool()>& condition) {
  return test::waitFor([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return condition();
  });
}

// Waits for the application `name` to record its arguments, answers them and
// clears the record for the next launch.
std::string awaitRecord(const std::string& name) {
  auto record = fixture().record(name);
  if (!waitWithMainContext([&] { return std::filesystem::exists(record); })) return "(no record)";
  std::string text = test::readFile(record);
  std::filesystem::remove(record);
  return text;
}

// GIO hands a local file to a "%u" application as a path or as a file URI,
// depending on its version.
bool namesFile(const std::string& record, const std::filesystem::path& file) {
  return record == file.string() + "\n" || record == fileUri(file) + "\n";
}

std::filesystem::path makeDocument(const std::string& name) {
  auto path = fixture().documents() / name;
  test::writeFile(path, "PK fixture document");
  return path;
}

TEST(GioFileTypesTest, DefaultAndEveryApplicationOfAType) {
  TestDesktop desktop;
  for (const char* asked : {"docx", ".docx", "DOCX"}) {
    SCOPED_TRACE(asked);
    FileTypeInfo info = desktop.fileTypes.query(asked);
    EXPECT_EQ(info.extensionName, std::string(asked).substr(asked[0] == '.' ? 1 : 0));
    EXPECT_TRUE(info.isRegistered);
    EXPECT_EQ(info.defaultAppURL, std::optional<std::string>(fileUri(fixture().applications() / test::DesktopFixture::kWriter)));
    ASSERT_EQ(info.openHandlers.size(), 3u);
    const VerbHandler& first = info.openHandlers[0];
    EXPECT_EQ(first.name, test::DesktopFixture::kWriter);
    EXPECT_EQ(first.uiName, "Zeta Writer");
    EXPECT_TRUE(first.isDefault);
    EXPECT_EQ(first.appURL, fileUri(fixture().applications() / test::DesktopFixture::kWriter));
    EXPECT_EQ(info.openHandlers[1].name, test::DesktopFixture::kEditor);  // "alpha Editor"
    EXPECT_FALSE(info.openHandlers[1].isDefault);
    EXPECT_EQ(info.openHandlers[2].name, test::DesktopFixture::kViewer);  // "Beta Viewer"
  }
}

TEST(GioFileTypesTest, UnknownAndUnclaimedExtensions) {
  TestDesktop desktop;
  EXPECT_EQ(desktop.fileTypes.query("veltrixunknownext"), FileTypeInfo::unknown());
  EXPECT_EQ(desktop.fileTypes.query(""), FileTypeInfo::unknown());
  // A known type that no fixture application claims.
  FileTypeInfo pdf = desktop.fileTypes.query("pdf");
  EXPECT_EQ(pdf.extensionName, "pdf");
  EXPECT_FALSE(pdf.isRegistered);
  EXPECT_TRUE(pdf.openHandlers.empty());
  EXPECT_EQ(pdf.iconBase64Png, std::nullopt);
}

TEST(GioShellExecutorTest, OpensAFileWithTheChosenApplication) {
  TestDesktop desktop;
  auto document = makeDocument("chosen.docx");
  auto running = desktop.shell.openWithApp(document.string(), test::DesktopFixture::kEditor);
  ASSERT_NE(running, nullptr);
  EXPECT_GT(running->pid(), 0);
  EXPECT_EQ(running->appId(), test::DesktopFixture::kEditor);
  EXPECT_TRUE(namesFile(awaitRecord("editor"), document));
  EXPECT_TRUE(waitWithMainContext([&] { return running->isTerminated(); }));
}

TEST(GioShellExecutorTest, OpensAFileWithTheDefaultApplication) {
  TestDesktop desktop;
  auto document = makeDocument("default.docx");
  auto running = desktop.shell.open(document.string(), std::nullopt);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->appId(), test::DesktopFixture::kWriter);
  EXPECT_EQ(awaitRecord("writer"), document.string() + "\n");  // %f: a path

  // The same through the type's information, and with a relative path.
  std::filesystem::current_path(fixture().documents());
  running = desktop.shell.open("default.docx", desktop.fileTypes.query("docx"));
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->appId(), test::DesktopFixture::kWriter);
  EXPECT_EQ(awaitRecord("writer"), document.string() + "\n");
  EXPECT_TRUE(waitWithMainContext([&] { return running->isTerminated(); }));
}

TEST(GioShellExecutorTest, RefusesApplicationsNotListedForTheType) {
  TestDesktop desktop;
  auto document = makeDocument("refused.docx");
  const std::string kRefused[] = {
      "veltrix-no-such-app.desktop",
      test::DesktopFixture::kImages,  // real, but only for images
      (fixture().applications() / test::DesktopFixture::kEditor).string(),  // a path, not an ID
      "/bin/sh",
      "",
  };
  for (const auto& id : kRefused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(desktop.shell.openWithApp(document.string(), id), nullptr);
  }
  // A launch that goes through comes after the refused ones; by then none of
  // those has left a record.
  ASSERT_NE(desktop.shell.openWithApp(document.string(), test::DesktopFixture::kEditor), nullptr);
  EXPECT_TRUE(namesFile(awaitRecord("editor"), document));
  EXPECT_FALSE(std::filesystem::exists(fixture().record("images")));
}

// Applications are programs of the user's: they get the open-file limit the
// application was started with, not the one it raised for its server.
TEST(GioShellExecutorTest, ApplicationsGetTheOriginalOpenFileLimit) {
  TestDesktop desktop;
  auto document = makeDocument("limit.docx");
  ASSERT_NE(desktop.shell.openWithApp(document.string(), test::DesktopFixture::kEditor), nullptr);
  awaitRecord("editor");
  EXPECT_EQ(test::readFile(fixture().limitRecord("editor")), gStartLimit);

  // A folder opens with its default application through the URI's handler.
  desktop.shell.showInFolder(document.string());
  awaitRecord("files");
  EXPECT_EQ(test::readFile(fixture().limitRecord("files")), gStartLimit);
}

TEST(GioShellExecutorTest, ShowInFolderAsksTheFileManager) {
  TestDesktop desktop;
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
  test::FakeFileManager fileManager;
  ASSERT_TRUE(fileManager.ready());
  auto document = makeDocument("shown.docx");
  desktop.shell.showInFolder(document.string());
  EXPECT_EQ(fileManager.shownItems(), std::vector<std::string>{fileUri(document)});
}

TEST(GioShellExecutorTest, ShowInFolderWithoutFileManagerOpensTheFolder) {
  TestDesktop desktop;
  auto document = makeDocument("folder.docx");
  desktop.shell.showInFolder(document.string());
  EXPECT_TRUE(namesFile(awaitRecord("files"), fixture().documents()));
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::gStartLimit = veltrix::test::startWithLowOpenFileLimit();
  // A private session bus for this process: ctest runs test cases in parallel,
  // and one case's fake file manager must not answer another case's call.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  veltrix::test::DesktopFixture fixture;
  fixture.install();
  veltrix::gFixture = &fixture;
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  g_test_dbus_down(bus);
  g_object_unref(bus);
  return result;
}
