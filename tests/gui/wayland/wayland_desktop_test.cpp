// The app as an XWayland client of a real Wayland compositor: its window and
// page, and the clipboard crossing between it and native Wayland clients
// (wl-clipboard) with the same bytes as X11 programs read.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_gtk.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "clipboard/ep_clipboard.h"
#include "clipboard/served_paths.h"
#include "compositor.h"
#include "foundation/main_thread.h"
#include "foundation/temp_folder.h"
#include "gui/clipboard/tool_process.h"
#include "gui/pagecmd/gui_environment.h"
#include "gui/shell/app_process.h"
#include "gui/windows/fake_shortcuts_portal.h"
#include "http/event_loop.h"
#include "http/router.h"
#include "support/server_test_support.h"
#include "unit/clipboard/clipboard_fakes.h"
#include "unit/clipboard/route_call.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;
using test::pumpUntil;
using test::runTool;

test::GuiEnvironment* gEnvironment = nullptr;
test::NestedCompositor* gCompositor = nullptr;

// weston's XWayland window manager bridges the X11 selection and the
// Wayland one for UTF-8 text only (UTF8_STRING <-> text/plain;charset=utf-8);
// other targets do not cross.
bool bridgesOnlyText() { return gCompositor->name() == "weston"; }

std::shared_ptr<Clipboard> gtkClipboard() {
  static std::shared_ptr<Clipboard> clipboard = makeGtkClipboard();
  return clipboard;
}

class WaylandClipboardTest : public ::testing::Test {
 protected:
  WaylandClipboardTest() : loop(1) {
    ClipboardStore::Options options;
    options.tempFolder = gEnvironment->identity().largeTempLookup();
    options.emit = [this](const std::string& type, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload.value("origin", type));
    };
    store = std::make_shared<ClipboardStore>(gtkClipboard(), options);
    store->startChangeObserver();
    client.serve("https://cloud/one", {200, "first file\n"});
    client.serve("https://cloud/two", {200, std::string("\0\x01\x02 binary", 10)});
    EPClipboard endPoint({[this] { return store; }, &client, &served});
    endPoint.registerOn(router, nullptr);
  }

  // The origins of the "clipboard:changed" events, and the other events'
  // types, in order.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  static std::string wlPaste(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"wl-paste", "--no-newline"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runTool(argv).out;
  }
  static std::string xclipOut(const std::string& target) {
    return runTool({"xclip", "-o", "-selection", "clipboard", "-t", target}).out;
  }
  // wl-copy stays behind to serve the selection: its output is not awaited.
  static void wlCopy(const std::vector<std::string>& arguments, const std::string& bytes) {
    std::vector<std::string> argv{"wl-copy"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(runTool(argv, bytes, false).exitStatus, 0);
  }

  json readRoute() { return json::parse(test::callRoute(router, loop, blocking, "GET", "/api/clipboard/read").body); }

  std::shared_ptr<ClipboardStore> store;
  test::FakeHttpClient client;
  ServedPaths served;
  Router router;
  WorkerThreads blocking{"Blocking pool", 1};
  EventLoop loop;

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(WaylandClipboardTest, FilesWeCopyReachWaylandClientsWithTheBytesX11ProgramsRead) {
  if (bridgesOnlyText()) GTEST_SKIP() << "weston bridges only UTF-8 text between XWayland and Wayland clients";
  auto payload = ClipboardWritePayload::decode(R"({"items": [
      {"kind": "file", "name": "first file.txt", "size": 11, "downloadUrl": "https://cloud/one"},
      {"kind": "folder", "name": "Folder", "size": 0},
      {"kind": "file", "name": "Folder/inner.bin", "size": 10, "downloadUrl": "https://cloud/two"}]})");
  ASSERT_TRUE(payload);
  std::optional<WriteOutcome> outcome;
  ClipboardWriter::write(*payload, store, client, [&](WriteOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(std::get_if<WriteResult>(&*outcome));

  // The compositor takes the X selection over into the Wayland one in its
  // own time.
  std::string types;
  EXPECT_TRUE(pumpUntil([&] {
    types = wlPaste({"--list-types"});
    return types.find("x-special/gnome-copied-files") != std::string::npos;
  }));
  for (const char* target : {"text/uri-list", "x-special/gnome-copied-files"}) {
    SCOPED_TRACE(target);
    EXPECT_NE(types.find(target), std::string::npos) << types;
    const std::string x11 = xclipOut(target);
    ASSERT_FALSE(x11.empty());
    EXPECT_EQ(wlPaste({"--type", target}), x11);
  }
  const auto paths = formats::filePathsFromUriList(wlPaste({"--type", "text/uri-list"}));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(test::readFile(paths.front()), "first file\n");
}

TEST_F(WaylandClipboardTest, TextCopiedByAWaylandClientReachesUs) {
  wlCopy({}, "text from a Wayland client");
  if (gCompositor->name() == "weston") {
    // weston's X window manager claims the X selection for a Wayland
    // client's copy without flushing its connection: XWayland hears of it
    // with the next X event the manager handles. A property change on the
    // root window is one.
    ASSERT_EQ(runTool({"xprop", "-root", "-f", "_VELTRIX_NUDGE", "8s", "-set", "_VELTRIX_NUDGE", "1"}).exitStatus, 0);
  }
  ASSERT_TRUE(pumpUntil([&] { return !events().empty() && events().back() == "none"; }));
  EXPECT_EQ(xclipOut("UTF8_STRING"), "text from a Wayland client");
  // Text is no file: the read route says so.
  EXPECT_EQ(readRoute(), (json{{"origin", "none"}}));
}

TEST_F(WaylandClipboardTest, FilesCopiedByAWaylandClientReachOurReadRoute) {
  if (bridgesOnlyText()) GTEST_SKIP() << "weston bridges only UTF-8 text between XWayland and Wayland clients";
  const fs::path files = gEnvironment->root() / "copied on wayland";
  fs::create_directories(files);
  test::writeFile(files / "one.txt", "one");
  test::writeFile(files / "two words.txt", "two");
  const auto one = *formats::fileUri(files / "one.txt");
  const auto two = *formats::fileUri(files / "two words.txt");
  wlCopy({"--type", "text/uri-list"}, one + "\r\n" + two + "\r\n");
  ASSERT_TRUE(pumpUntil([&] { return !events().empty() && events().back() == "external"; }));
  const json body = readRoute();
  ASSERT_EQ(body["origin"], "external");
  std::vector<std::string> relative;
  for (const auto& entry : body["externalFiles"]) relative.push_back(entry["relativePath"]);
  EXPECT_EQ(relative, (std::vector<std::string>{"one.txt", "two words.txt"}));
}

// The real program on XWayland, told it runs in a Wayland session: its
// window is mapped and the fixture page loads.
TEST(WaylandAppTest, WindowShowsAndThePageLoads) {
  test::ScopedTempDir dir;
  test::AppHome home(dir.path());
  const std::string profile = "wayland-" + std::to_string(getpid());
  test::AppProcess app(home, {"--profile=" + profile, "--no-crash-monitor", "--email=a@b.c"},
                       {{"QUORVALE_APP_URL", gEnvironment->appOrigin() + "/index.html"}});
  const auto log = home.logFile(profile);
  ASSERT_TRUE(test::waitForLogLine(log, "Main page: first load ended", std::chrono::seconds(60)))
      << test::readFile(log);
  EXPECT_EQ(test::countLogLines(log, "Main navigation failed"), 0u) << test::readFile(log);
  EXPECT_TRUE(test::waitFor([&] {
    return !test::run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}).output.empty();
  })) << "no window of the app is mapped on XWayland";
  // No portal runs here: the hot key falls back to the grab on XWayland.
  EXPECT_TRUE(test::waitForLogLine(log, "Global hot key: Super+Ctrl+H is grabbed through XWayland"))
      << test::readFile(log);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0) << test::readFile(log);
}

// In a Wayland session whose desktop offers the GlobalShortcuts portal, the
// program binds its hot key there, and the portal's presses toggle the window.
TEST(WaylandAppTest, HotKeyThroughThePortalTogglesTheWindow) {
  test::FakeShortcutsPortal portal;
  test::ScopedTempDir dir;
  test::AppHome home(dir.path());
  const std::string profile = "wayland-portal-" + std::to_string(getpid());
  test::AppProcess app(home, {"--profile=" + profile, "--no-crash-monitor", "--email=a@b.c"},
                       {{"QUORVALE_APP_URL", gEnvironment->appOrigin() + "/index.html"}});
  const auto log = home.logFile(profile);
  ASSERT_TRUE(test::waitForLogLine(log, "Global hot key: bound through the desktop's GlobalShortcuts portal",
                                   std::chrono::seconds(60)))
      << test::readFile(log);
  ASSERT_TRUE(portal.waitFor("bound "));
  EXPECT_EQ(portal.lineStarting("bound "), "bound toggle-window CTRL+LOGO+h Show or hide New Veltrix");
  EXPECT_EQ(portal.lineStarting("registered "), "registered new-veltrix");
  auto shown = [&] {
    return !test::run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())}).output.empty();
  };
  ASSERT_TRUE(test::waitFor(shown));
  ASSERT_TRUE(portal.run("activate toggle-window"));
  EXPECT_TRUE(test::waitFor([&] { return !shown(); }));
  ASSERT_TRUE(portal.run("activate toggle-window"));
  EXPECT_TRUE(test::waitFor(shown));
  EXPECT_EQ(test::countLogLines(log, "Global hot key: Super+Ctrl+H is grabbed"), 0u);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::test::GuiEnvironment environment;
  veltrix::test::NestedCompositor compositor;
  veltrix::gEnvironment = &environment;
  veltrix::gCompositor = &compositor;
  return veltrix::test::runGuiTests(argc, argv, environment, [&compositor](std::string& error) {
    if (!compositor.start(VELTRIX_COMPOSITOR, error)) return false;
    compositor.enter();
    setenv("GDK_BACKEND", "x11", 1);
    return true;
  });
}
