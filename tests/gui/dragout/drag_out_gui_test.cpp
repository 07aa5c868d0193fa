// Dragging the fixture page's files out with a real pointer (xdotool) on a
// real display under openbox: into the file managers of Debian's desktops,
// which must end up with the files' bytes also when they download slowly
// and answer Copy in the menus Dolphin and PCManFM-Qt show, into a drop target
// of our own that asks for the files while hovering and again at the drop,
// back into our own window, which the page allows or not, and the drags that
// must answer "none": a cancel, a download that fails, one slower than a
// target waits. Drags that end without a drop outside download nothing, or
// stop what they started.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "dragout/drag_file_system.h"
#include "dragout/drag_messages.h"
#include "dragout/drag_out_service.h"
#include "dragout/drag_staging.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "gui/clipboard/tool_process.h"
#include "gui/pagecmd/gui_environment.h"
#include "gui/support/file_managers.h"
#include "appcore/user_settings.h"
#include "documents/save_grants.h"
#include "net/download_file.h"
#include "net/http_client.h"
#include "pagecmd/page_app.h"
#include "webview/main_web_view.h"
#include "webview/window_web_policy.h"
#include "windows/main_page_bridge_gtk.h"
#include "windows/main_window.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::pumpUntil;
using test::runTool;
using dragout::DragOutService;

test::GuiEnvironment* environment = nullptr;

constexpr const char* kSampleBytes =
    "The first sample file, copied to the clipboard from the fixture application.\n";

using test::NoApp;

struct Point {
  int x = 0;
  int y = 0;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// Lets the display and its clients see each step of the gesture, as the
// pace of a hand does.
void pace(std::chrono::milliseconds step = 120ms) {
  pumpUntil([] { return false; }, step);
}

void xdo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(runTool(argv).exitStatus, 0) << args.front();
}

void moveTo(Point p) { xdo({"mousemove", "--sync", std::to_string(p.x), std::to_string(p.y)}); }

class DragOutGuiTest : public ::testing::Test {
 protected:
  // The button pressed on an empty part of the page and moved a few pixels,
  // as the page's own drag gesture begins.
  void pressOnEmptyPage() {
    const Point start = onScreen(300, 600);
    moveTo(start);
    pace();
    xdo({"mousedown", "1"});
    for (int i = 1; i <= 3; ++i) {
      moveTo({start.x + 2 * i, start.y});
      pace(40ms);
    }
  }

  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();

    DragOutService::Options options;
    options.client = &httpClient();
    options.stagingParent = environment->identity().largeTempLookup();
    options.dataWait = dataWait();
    if (streams()) {
      options.fileSystem = dragout::makeFuseDragFileSystem([] { return environment->identity().userTemp->get(); });
      streaming_ = options.fileSystem->available();
    }
    service_ = std::make_shared<DragOutService>(options);

    auto config = test::fixtureWindowConfig(*environment, "Drag source", context_);
    config.policy = &policy_;
    config.webView.appVersion = "9.9.9";
    config.webView.dragOutSupported = service_->isSupported();
    window_ = std::make_unique<MainWindow>(config, settings_);
    window_->setUp();
    app_ = std::make_shared<NoApp>();

    auto services = test::fixturePageServices(*window_, context_, settings_);
    services.ledger = &ledger_;
    services.dragOut = service_;
    bridge_ = test::mainPageSession(*window_, services, app_);

    // Left of the file managers' windows.
    gtk_window_move(window_->window(), 0, 0);
    gtk_window_resize(window_->window(), 600, 800);
    ASSERT_TRUE(pumpUntil([this] { return pageValue("!!(window.fixture && fixture.state.globals)") == true; }, 30s))
        << "the fixture page did not load";
    ASSERT_TRUE(pumpUntil([this] { return gtk_widget_get_mapped(GTK_WIDGET(window_->window())); }, 10s));
    ASSERT_EQ(pageValue("window.nativeapp.dragOutSupported"), true);
  }

  void TearDown() override {
    xdo({"mouseup", "1"});
    if (HasFailure()) {
      // The drag's own account of what happened.
      Log().flush();
      for (const auto& entry : fs::directory_iterator(environment->root() / "log")) {
        for (const auto& line : splitLines(test::readFile(entry.path()))) {
          if (line.find("DragOutService") != std::string::npos) fprintf(stderr, "%s\n", line.c_str());
        }
      }
    }
    bridge_.reset();
    service_.reset();
    window_.reset();
    app_.reset();
    g_object_unref(context_);
  }

  virtual net::HttpClient& httpClient() { return *http_; }
  virtual std::chrono::milliseconds dataWait() const { return 4s; }
  // Whether dropped files stream through the drag file system (where it
  // can be mounted) rather than wait to be staged whole.
  virtual bool streams() const { return true; }
  bool streaming_ = false;

  WebKitWebView* view() const { return window_->webView()->webView(); }

  json pageValue(const std::string& expression) {
    auto answer = test::startPageScript(view(), "return " + expression + ";");
    pumpUntil([&] { return answer->done; }, 10s);
    return answer->value;
  }

  // A point of the web view, in screen coordinates.
  Point onScreen(double x, double y) {
    GtkWidget* widget = GTK_WIDGET(view());
    int wx = 0, wy = 0, ox = 0, oy = 0;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
    return {ox + wx + static_cast<int>(x), oy + wy + static_cast<int>(y)};
  }

  Point sampleCentre() {
    const json rect = pageValue(
        "(function () { var r = document.getElementById('drag-sample').getBoundingClientRect();"
        " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
    return onScreen(rect["x"].get<double>(), rect["y"].get<double>());
  }

  bool pointerGrabbed() {
    GdkDisplay* display = gdk_display_get_default();
    return gdk_display_device_is_grabbed(display, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  }

  // Presses on the sample file and moves past the page's threshold; true
  // once our drag holds the pointer.
  bool startDragging(const std::string& itemsJson = "null") {
    pageValue("(fixture.drag.items = " + itemsJson + ", fixture.drag.answers = [], fixture.state.messages = [], 1)");
    const Point start = sampleCentre();
    moveTo(start);
    pace();
    xdo({"mousedown", "1"});
    for (int i = 1; i <= 5; ++i) {
      moveTo({start.x + 2 * i, start.y + i});
      pace(40ms);
    }
    // The hand keeps moving until the drag has the pointer: the page's
    // request may reach us after the last of those moves has aged, and the
    // drag waits only half a second for the next one. An xdotool run of its
    // own moves it every 40 ms, whatever holds this process up meanwhile.
    std::vector<std::string> argv{"xdotool"};
    for (int i = 0; i < 250; ++i) {
      argv.insert(argv.end(), {"mousemove", std::to_string(start.x + 11 + i % 2), std::to_string(start.y + 5),
                               "sleep", "0.04"});
    }
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, args.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                       &pid, nullptr)) {
      return false;
    }
    const bool grabbed = pumpUntil([this] { return service_->liveDrags() == 1 && pointerGrabbed(); }, 10s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return grabbed;
  }

  // Moves in a few steps to `to` and wiggles there, so that the target
  // sees the drag arrive and settle.
  void travelTo(Point to) {
    int x = 0, y = 0;
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
    for (int i = 1; i <= 6; ++i) {
      moveTo({x + (to.x - x) * i / 6, y + (to.y - y) * i / 6});
      pace();
    }
    for (int i = 0; i < 3; ++i) {
      moveTo({to.x + (i % 2 == 0 ? 3 : -3), to.y});
      pace(250ms);
    }
    moveTo(to);
    pace(250ms);
  }

  // The same gesture to `to` and the release there, played by one xdotool
  // run that does not wait for this process: the main loop may be held in a
  // target's request meanwhile, as it may be under a user's hand.
  void dropByAnIndependentHand(Point to, const char* restBeforeRelease = "0") {
    int x = 0, y = 0;
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
    std::vector<std::string> argv{"xdotool"};
    auto move = [&](Point p, const char* pause) {
      argv.insert(argv.end(), {"mousemove", std::to_string(p.x), std::to_string(p.y), "sleep", pause});
    };
    for (int i = 1; i <= 6; ++i) move({x + (to.x - x) * i / 6, y + (to.y - y) * i / 6}, "0.12");
    for (int i = 0; i < 3; ++i) move({to.x + (i % 2 == 0 ? 3 : -3), to.y}, "0.25");
    move(to, "0.25");
    // A hand that rests over the target before it lets go.
    argv.insert(argv.end(), {"sleep", restBeforeRelease, "mouseup", "1"});
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, args.data(), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                              nullptr, &pid, nullptr));
    int status = 0;
    EXPECT_TRUE(pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  }

  // The page's drag answer, once it has one.
  std::string answer(std::chrono::milliseconds timeout = 40s) {
    json answers;
    pumpUntil(
        [&] {
          answers = pageValue("fixture.drag.answers");
          return answers.is_array() && !answers.empty();
        },
        timeout);
    return answers.is_array() && !answers.empty() ? answers[0].get<std::string>() : "(no answer)";
  }

  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& message : pageValue("fixture.state.messages")) {
      if (message.is_object()) out.push_back(message.value("command", ""));
    }
    return out;
  }

  json lastMessage(const std::string& command) {
    json found;
    for (const auto& message : pageValue("fixture.state.messages")) {
      if (message.is_object() && message.value("command", "") == command) found = message;
    }
    return found;
  }

  // The page commands and the service go, as when the window closes.
  void dropService() {
    bridge_.reset();
    service_.reset();
  }

  std::shared_ptr<DragOutService> service_;

 private:
  // The drags' downloads; first, so that it goes after the service.
  std::unique_ptr<net::HttpClient> http_ = net::HttpClient::create({});
  WindowWebPolicy policy_{[](const std::string&) {}, environment->appOrigin()};
  UserSettings settings_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<PageApp> app_;
  SaveGrants ledger_;
  std::unique_ptr<PageSession> bridge_;
};

// Every regular file under `folder`, hidden ones included.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

// The staged folders of this environment's drags.
std::vector<fs::path> stagingFolders() {
  std::vector<fs::path> out;
  const auto parent = environment->identity().largeTemp->get();
  std::error_code ec;
  if (!parent) return out;
  for (const auto& entry : fs::directory_iterator(*parent, ec)) {
    if (entry.path().filename().string().rfind("quorvale-drag-", 0) == 0) out.push_back(entry.path());
  }
  return out;
}

// The shared test list's manager called `name`.
const test::FileManager& fileManager(std::string_view name) {
  for (const auto& manager : test::fileManagers()) {
    if (manager.name == name) return manager;
  }
  throw std::invalid_argument(std::string(name));
}

// A file manager on an empty folder of its own, its window placed right of
// ours, on a session bus of its own (another test's instance would open the
// window on its own display).
class FileManagerDropTest : public DragOutGuiTest {
 protected:
  // Opens `manager` on a fresh folder; answers the point to drop on.
  Point open(const test::FileManager& manager, const std::string& folderName) {
    manager_.reset();
    target_ = environment->root() / folderName;
    fs::remove_all(target_);
    // Named apart from the folders before: a manager just closed may still
    // show its window, and the window is found by the folder's name.
    target_ /= "into-" + folderName;
    manager_ = std::make_unique<test::OpenFileManager>(manager, target_, test::OpenFileManager::Bus::Own);
    if (!manager_->ready()) {
      ADD_FAILURE() << manager_->error();
      return {};
    }
    EXPECT_TRUE(manager_->place(700, 150, 700, 600));
    pace(500ms);
    const auto spot = manager_->emptySpot();
    if (!spot) {
      ADD_FAILURE() << "no geometry for " << manager.name << "'s window";
      return {};
    }
    return {spot->x, spot->y};
  }

  fs::path target_;
  std::unique_ptr<test::OpenFileManager> manager_;
};

TEST_F(FileManagerDropTest, ThunarWritesTheDroppedFile) {
  const Point drop = open(fileManager("Thunar"), "drop-thunar");
  if (HasFailure()) return;
  for (const auto& folder : stagingFolders()) fs::remove_all(folder);
  ASSERT_TRUE(startDragging());
  travelTo(drop);
  xdo({"mouseup", "1"});
  EXPECT_EQ(answer(), "copy");
  EXPECT_TRUE(pumpUntil([&] { return fs::exists(target_ / "sample-1.txt"); }, 30s));
  EXPECT_TRUE(pumpUntil([&] { return test::readFile(target_ / "sample-1.txt") == kSampleBytes; }, 10s));
  EXPECT_EQ(commands().back(), "dndDragEnd");
  // Offered a copy alone, Thunar left our copy where it was.
  const auto folders = stagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(test::readFile(folders[0] / "0" / "sample-1.txt"), kSampleBytes);
}

TEST_F(FileManagerDropTest, NautilusWritesTheDroppedFiles) {
  const Point drop = open(fileManager("Nautilus"), "drop-nautilus");
  if (HasFailure()) return;
  const std::string origin = pageValue("location.origin");
  ASSERT_TRUE(startDragging(R"([{"name": "sample-1.txt", "url": ")" + origin + R"(/files/sample-1.txt"},
                                {"name": "second.txt", "url": ")" + origin + R"(/files/sample-2.txt"}])"));
  travelTo(drop);
  xdo({"mouseup", "1"});
  EXPECT_EQ(answer(), "copy");
  EXPECT_TRUE(pumpUntil(
      [&] {
        return test::readFile(target_ / "sample-1.txt") == kSampleBytes &&
               test::readFile(target_ / "second.txt") == "The second sample file.\n";
      },
      30s));
}

// Downloads that take longer than a file manager's own patience with a
// held request, well within the drag's wait.
class SlowDownloadDropTest : public FileManagerDropTest {
 protected:
  std::chrono::milliseconds dataWait() const override { return 25s; }
};

// What the fixture server's "/throttled/" answer holds.
std::string throttledBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST_F(SlowDownloadDropTest, AFileServedSlowlyArrivesWholeInThunarAndNautilus) {
  // 3 MiB at 300 KB/s: about ten seconds.
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  const std::string expected = throttledBytes(kSize);
  static const struct {
    const char* manager;
    const char* folder;
  } kCases[] = {{"Thunar", "slow-thunar"}, {"Nautilus", "slow-nautilus"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    const Point drop = open(fileManager(c.manager), c.folder);
    if (HasFailure()) return;
    const std::string url = pageValue("location.origin").get<std::string>() + "/throttled/big.bin?bytes=" +
                            std::to_string(kSize) + "&rate=300000";
    ASSERT_TRUE(startDragging(R"([{"name": "big.bin", "url": ")" + url + R"("}])"));
    dropByAnIndependentHand(drop);
    EXPECT_EQ(answer(60s), "copy");
    EXPECT_TRUE(pumpUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(target_ / "big.bin", ec) == kSize;
        },
        60s));
    EXPECT_TRUE(test::readFile(target_ / "big.bin") == expected) << "the file arrived damaged";
    manager_.reset();
  }
}

// Where the drag file system cannot be had, files are handed over once
// staged whole, and a target's request waits for them a while.
class StagedDropTest : public FileManagerDropTest {
 protected:
  bool streams() const override { return false; }
};

TEST_F(StagedDropTest, DownloadsThatFailOrOutlastTheWaitGiveNothing) {
  const Point drop = open(fileManager("Thunar"), "drop-failing");
  if (HasFailure()) return;
  const std::string origin = pageValue("location.origin");
  static const struct {
    const char* name;
    const char* path;
  } kCases[] = {{"missing.txt", "/files/missing.txt"}, {"slow.txt", "/slow"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(startDragging(std::string(R"([{"name": ")") + c.name + R"(", "url": ")" + origin + c.path + "\"}]"));
    travelTo(drop);
    xdo({"mouseup", "1"});
    EXPECT_EQ(answer(60s), "none");
    EXPECT_EQ(commands().back(), "dndDragEnd");
    EXPECT_EQ(filesIn(target_), std::vector<fs::path>{});
  }
}

// The file managers of Debian's desktops, each taking drags of files that
// stream through the drag file system: at full speed, slowly with or
// without a rest over the target, past what any wait for whole files would
// allow, and one whose download breaks mid-copy, which must end in the
// manager's error and the page's "none", not in a short file.
// The keys that choose Copy in the menu a manager shows at a drop; none
// for those that show none.
std::vector<std::string> copyKeys(const test::FileManager& manager) {
  // Its menu has no mnemonics; Copy is the first item.
  if (manager.name == std::string_view("PCManFMQt")) return {"Down", "Return"};
  // "&Copy Here".
  if (manager.name == std::string_view("Dolphin")) return {"c"};
  return {};
}

class ManagerDropTest : public FileManagerDropTest, public ::testing::WithParamInterface<test::FileManager> {
 protected:
  void SetUp() override {
    FileManagerDropTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!streaming_) GTEST_SKIP() << "the drag file system cannot be mounted here";
    if (const auto why = test::unavailableReason(GetParam())) GTEST_SKIP() << *why;
  }

  Point openManager(const std::string& folder) { return open(GetParam(), folder); }

  // Drops at `to` and answers the manager's drop menu, if it shows one.
  void dropAndCopy(Point to, const char* rest = "0") {
    const std::string before = visibleWindows();
    dropByAnIndependentHand(to, rest);
    const auto menuKeys = copyKeys(GetParam());
    if (menuKeys.empty()) return;
    ASSERT_TRUE(pumpUntil([&] { return visibleWindows() != before; }, 20s)) << "no drop menu showed";
    pace(300ms);
    std::vector<std::string> keys{"key", "--clearmodifiers"};
    keys.insert(keys.end(), menuKeys.begin(), menuKeys.end());
    xdo(keys);
  }

  static std::string visibleWindows() { return runTool({"xdotool", "search", "--onlyvisible", "--class", ""}).out; }

  std::string throttledUrl(std::size_t bytes, int rate, long failAt = -1) {
    std::string url = pageValue("location.origin").get<std::string>() + "/throttled/big.bin?bytes=" +
                      std::to_string(bytes) + "&rate=" + std::to_string(rate);
    if (failAt >= 0) url += "&fail=" + std::to_string(failAt);
    return url;
  }

  // Waits until the manager's copy of big.bin has `size` bytes and checks
  // them.
  void expectWhole(std::size_t size, std::chrono::seconds within) {
    EXPECT_TRUE(pumpUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(target_ / "big.bin", ec) == size;
        },
        within));
    EXPECT_TRUE(test::readFile(target_ / "big.bin") == throttledBytes(size)) << "the file arrived damaged";
  }
};

TEST_P(ManagerDropTest, TakesTwoFilesAtFullSpeed) {
  const Point drop = openManager("full-speed");
  if (HasFailure()) return;
  const std::string origin = pageValue("location.origin");
  ASSERT_TRUE(startDragging(R"([{"name": "sample-1.txt", "url": ")" + origin + R"(/files/sample-1.txt"},
                                {"name": "second.txt", "url": ")" + origin + R"(/files/sample-2.txt"}])"));
  dropAndCopy(drop);
  EXPECT_TRUE(pumpUntil(
      [&] {
        return test::readFile(target_ / "sample-1.txt") == kSampleBytes &&
               test::readFile(target_ / "second.txt") == "The second sample file.\n";
      },
      30s));
  EXPECT_EQ(answer(30s), "copy");
}

TEST_P(ManagerDropTest, TakesSlowFilesWithOrWithoutARestBeforeTheRelease) {
  // 3 MiB: about ten seconds at 300 KB/s, twenty at 150 KB/s.
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  static const struct {
    int rate;
    const char* rest;
  } kCases[] = {{300'000, "2"}, {300'000, "0"}, {150'000, "0"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s, rest " + c.rest + " s");
    const Point drop = openManager("slow-" + std::to_string(c.rate) + "-" + c.rest);
    if (HasFailure()) return;
    ASSERT_TRUE(startDragging(R"([{"name": "big.bin", "url": ")" + throttledUrl(kSize, c.rate) + R"("}])"));
    dropAndCopy(drop, c.rest);
    expectWhole(kSize, 60s);
    EXPECT_EQ(answer(30s), "copy");
    manager_.reset();
  }
}

TEST_P(ManagerDropTest, TakesAFileLongerThanAnyWaitForWholeFiles) {
  // 60 MB at 2 MB/s: some thirty seconds.
  constexpr std::size_t kSize = 60'000'000;
  const Point drop = openManager("long");
  if (HasFailure()) return;
  ASSERT_TRUE(startDragging(R"([{"name": "big.bin", "url": ")" + throttledUrl(kSize, 2'000'000) + R"("}])"));
  dropAndCopy(drop);
  expectWhole(kSize, 120s);
  EXPECT_EQ(answer(30s), "copy");
}

TEST_P(ManagerDropTest, ADownloadBrokenMidCopyEndsInAnErrorNotInAShortFile) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  const Point drop = openManager("broken");
  if (HasFailure()) return;
  ASSERT_TRUE(
      startDragging(R"([{"name": "big.bin", "url": ")" + throttledUrl(kSize, 300'000, 1024 * 1024) + R"("}])"));
  dropAndCopy(drop);
  EXPECT_EQ(answer(60s), "none");
  // Whatever the manager left of its copy is short of the whole; Dolphin
  // leaves nothing (a missing file's size reads as the largest one).
  EXPECT_FALSE(pumpUntil(
      [&] {
        std::error_code ec;
        const auto size = fs::file_size(target_ / "big.bin", ec);
        return !ec && size >= kSize;
      },
      3s));
}

INSTANTIATE_TEST_SUITE_P(FileManagers, ManagerDropTest, ::testing::ValuesIn(test::fileManagers()),
                         [](const auto& info) { return test::fileManagerName(info.param); });

TEST_F(DragOutGuiTest, DropBackInTheWindowNeedsThePagesAllowance) {
  // Without "dropValidity" the page hears the drag but the drop is refused;
  // leaving the window is reported.
  ASSERT_TRUE(startDragging());
  travelTo(onScreen(800, 500));
  travelTo(onScreen(200, 500));
  xdo({"mouseup", "1"});
  EXPECT_EQ(answer(), "none");
  auto seen = commands();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "nativeInsideDragOver"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "nativeInsideDragLeave"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "nativeInsideDrop"), seen.end());
  EXPECT_EQ(seen.back(), "dndDragEnd");

  // Allowed: a plain drop moves, one with Ctrl held copies; the drop's
  // position is the web view's, from its top left corner.
  pageValue("(fixture.drag.acceptInside = true, 1)");
  static const struct {
    bool ctrl;
    const char* answer;
  } kCases[] = {{false, "move"}, {true, "copy"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(startDragging());
    travelTo(onScreen(200, 500));
    if (c.ctrl) {
      // Held Ctrl reaches the drag with the next motion; on a loaded machine
      // the key can arrive after it, so move until the page has heard it.
      xdo({"keydown", "ctrl"});
      int step = 0;
      ASSERT_TRUE(pumpUntil(
          [&] {
            moveTo(onScreen(201 + step++ % 2, 500));
            pace(50ms);
            const json over = lastMessage("nativeInsideDragOver");
            return over.is_object() && over.value("altKey", false);
          },
          10s))
          << "the page never heard Ctrl held";
    }
    xdo({"mouseup", "1"});
    if (c.ctrl) xdo({"keyup", "ctrl"});
    EXPECT_EQ(answer(), c.answer);
    const json drop = lastMessage("nativeInsideDrop");
    ASSERT_TRUE(drop.is_object());
    EXPECT_NEAR(drop["x"].get<double>(), c.ctrl ? 201 : 200, 1.0);
    EXPECT_NEAR(drop["y"].get<double>(), 500, 1.0);
    EXPECT_EQ(drop["altKey"], c.ctrl);
    seen = commands();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "nativeInsideDrop");
    EXPECT_EQ(seen.back(), "dndDragEnd");
  }
  pageValue("(fixture.drag.acceptInside = false, 1)");
}

TEST_F(DragOutGuiTest, EscapeCancelsTheDrag) {
  ASSERT_TRUE(startDragging());
  travelTo(onScreen(300, 300));
  xdo({"key", "Escape"});
  EXPECT_EQ(answer(), "none");
  EXPECT_EQ(commands().back(), "dndDragEnd");
  EXPECT_EQ(service_->liveDrags(), 0u);
}

TEST_F(DragOutGuiTest, AnswersOnceWhenTheServiceGoesMidDrag) {
  // A press on an empty part of the page, and a drag asked for at once.
  pressOnEmptyPage();
  std::vector<std::string> answers;
  std::vector<std::string> scripts;
  service_->startDrag(R"({"items": [{"kind": "file", "name": "a.txt", "size": 1}]})",
                      DragHost{view(), [&](const std::string& script) { scripts.push_back(script); }},
                      [&](std::string answer) { answers.push_back(std::move(answer)); });
  ASSERT_TRUE(pumpUntil([this] { return pointerGrabbed(); }, 5s));
  travelTo(onScreen(350, 400));
  ASSERT_FALSE(scripts.empty());
  EXPECT_NE(scripts.back().find("nativeInsideDragOver"), std::string::npos);

  dropService();
  EXPECT_EQ(answers, std::vector<std::string>{"none"});
  EXPECT_EQ(scripts.back(), dragout::dragEndScript());
  xdo({"mouseup", "1"});
  pace();
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(DragOutGuiTest, AGestureAlreadyReleasedAnswersNone) {
  // The page asks for a drag with no button held: nothing to seed it.
  auto answer = test::startPageScript(
      view(), "return await window.nativeapp.startDrag(JSON.stringify({items: [{kind: 'file', name: 'a.txt', size: 1}]}));");
  ASSERT_TRUE(pumpUntil([&] { return answer->done; }, 10s));
  EXPECT_EQ(answer->value, "none");
  EXPECT_EQ(commands().back(), "dndDragEnd");
  // Folders alone, or a payload that is not one, answer at once and tell
  // the page nothing.
  pageValue("(fixture.state.messages = [], 1)");
  std::string tooMany = R"({"items": [)";
  for (int i = 0; i <= 10'000; ++i) tooMany += std::string(i > 0 ? "," : "") + R"({"kind": "file", "name": "f", "size": 1})";
  tooMany += "]}";
  const std::string kPayloads[] = {R"({"items": [{"kind": "folder", "name": "F", "size": 0}]})", "[1, 2",
                                   R"({"items": "x"})", tooMany};
  for (const auto& payload : kPayloads) {
    SCOPED_TRACE(payload.substr(0, 80));
    auto refused = test::startPageScript(view(), "return await window.nativeapp.startDrag(" + json(payload).dump() + ");");
    ASSERT_TRUE(pumpUntil([&] { return refused->done; }, 10s));
    EXPECT_EQ(refused->value, "none");
  }
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(service_->liveDrags(), 0u);
}


// Holds every download until the test lets it answer; a cancel answers
// Cancelled at once. Main thread only, as the drag calls it.
class HeldHttpClient : public net::HttpClient {
 public:
  std::shared_ptr<net::HttpTransfer> start(net::HttpRequest request,
                                           std::function<void(net::HttpResult)> done) override {
    pending_.push_back({std::move(request), std::move(done)});
    ++started;
    return std::make_shared<Transfer>(this, pending_.size() - 1);
  }

  // Answers every download still held with `body`, written whole to its
  // destination.
  void release(const std::string& body) {
    for (auto& held : pending_) {
      if (!held.done) continue;
      auto done = std::move(held.done);
      held.done = nullptr;
      std::string problem;
      auto file = net::DownloadFile::create(*held.request.destination, &problem);
      if (!file || !file->write(body.data(), body.size(), &problem) || !file->commit(&problem, false)) {
        done(net::HttpError{net::HttpErrorKind::File, problem, 0});
        continue;
      }
      net::HttpResponse response;
      response.status = 200;
      response.file = held.request.destination;
      done(std::move(response));
    }
  }

  int started = 0;
  int cancelled = 0;

 private:
  struct Held {
    net::HttpRequest request;
    std::function<void(net::HttpResult)> done;
  };
  class Transfer : public net::HttpTransfer {
   public:
    Transfer(HeldHttpClient* client, std::size_t index) : client_(client), index_(index) {}
    void cancel() override {
      auto& held = client_->pending_[index_];
      if (!held.done) return;
      auto done = std::move(held.done);
      held.done = nullptr;
      ++client_->cancelled;
      done(net::HttpError{net::HttpErrorKind::Cancelled, "cancelled", 0});
    }

   private:
    HeldHttpClient* client_;
    std::size_t index_;
  };

  std::vector<Held> pending_;
};

// A window of our own that takes "text/uri-list" the way Thunar does: it
// asks for the list when the drag first moves over it and again at the
// drop, and finishes the drop once it has the answer.
class UriListTarget {
 public:
  UriListTarget() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Uri list target");
    gtk_window_move(GTK_WINDOW(window_), 700, 150);
    gtk_window_resize(GTK_WINDOW(window_), 400, 400);
    const GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 1};
    gtk_drag_dest_set(window_, static_cast<GtkDestDefaults>(0), &entry, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(window_, "drag-motion", G_CALLBACK(onMotion), this);
    g_signal_connect(window_, "drag-drop", G_CALLBACK(onDrop), this);
    g_signal_connect(window_, "drag-data-received", G_CALLBACK(onReceived), this);
    gtk_widget_show_all(window_);
  }
  ~UriListTarget() {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  UriListTarget(const UriListTarget&) = delete;
  UriListTarget& operator=(const UriListTarget&) = delete;

  Point dropPoint() const { return {700 + 200, 150 + 200}; }

  // The answers, as they came; an answer without data is "".
  std::vector<std::string> hoverAnswers;
  std::vector<std::string> dropAnswers;
  // The actions the drag offered, as seen here.
  std::optional<GdkDragAction> offered;
  // A request has been made and not yet answered.
  bool waiting = false;

 private:
  static gboolean onMotion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<UriListTarget*>(data);
    self->offered = gdk_drag_context_get_actions(context);
    if (!self->asked_) {
      self->asked_ = true;
      self->waiting = true;
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }
  static gboolean onDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<UriListTarget*>(data);
    self->dropping_ = true;
    self->waiting = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }
  static void onReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                         guint time, gpointer data) {
    auto* self = static_cast<UriListTarget*>(data);
    self->waiting = false;
    const gint length = gtk_selection_data_get_length(selection);
    const std::string text =
        length > 0 ? std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(selection)),
                                 static_cast<std::size_t>(length))
                   : std::string();
    (self->dropping_ ? self->dropAnswers : self->hoverAnswers).push_back(text);
    if (self->dropping_) gtk_drag_finish(context, !text.empty(), FALSE, time);
  }

  GtkWidget* window_ = nullptr;
  bool asked_ = false;
  bool dropping_ = false;
};

// Every log line of the drag-out while it lives.
class ScopedDragLog {
 public:
  ScopedDragLog() {
    Log().setWebConsoleHandler([this](LogLevel, const std::string& line) {
      if (line.find("DragOutService") != std::string::npos) lines.push_back(line);
    });
  }
  ~ScopedDragLog() { Log().setWebConsoleHandler(nullptr); }
  ScopedDragLog(const ScopedDragLog&) = delete;
  ScopedDragLog& operator=(const ScopedDragLog&) = delete;

  bool has(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> lines;
};

// Calls `tick` every 20 ms from the main loop, also from within a wait
// nested in it, until `tick` answers false or the object goes.
class ScopedTicker {
 public:
  explicit ScopedTicker(std::function<bool()> tick) : tick_(std::move(tick)) {
    id_ = g_timeout_add(20, [](gpointer data) -> gboolean {
      auto* self = static_cast<ScopedTicker*>(data);
      if (self->tick_()) return G_SOURCE_CONTINUE;
      self->id_ = 0;
      return G_SOURCE_REMOVE;
    }, this);
  }
  ~ScopedTicker() {
    if (id_ != 0) g_source_remove(id_);
  }
  ScopedTicker(const ScopedTicker&) = delete;
  ScopedTicker& operator=(const ScopedTicker&) = delete;

 private:
  std::function<bool()> tick_;
  guint id_ = 0;
};

std::string fileUriList(const std::vector<fs::path>& paths) {
  std::string list;
  for (const auto& path : paths) {
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    list += std::string(uri) + "\r\n";
  }
  return list;
}

// Drags onto UriListTarget, with downloads that answer when the test says.
class UriListTargetTest : public DragOutGuiTest {
 protected:
  void SetUp() override {
    DragOutGuiTest::SetUp();
    target_ = std::make_unique<UriListTarget>();
    ASSERT_TRUE(pumpUntil([] { return !runTool({"xdotool", "search", "--onlyvisible", "--name", "^Uri list target$"}).out.empty(); }, 20s));
    for (const auto& folder : stagingFolders()) fs::remove_all(folder);
  }
  void TearDown() override {
    target_.reset();
    DragOutGuiTest::TearDown();
  }
  net::HttpClient& httpClient() override { return client_; }
  // These drags show how a request waits for staged files.
  bool streams() const override { return false; }

  std::string oneFile() {
    return R"([{"name": "held.bin", "url": ")" + pageValue("location.origin").get<std::string>() + R"(/files/held.bin"}])";
  }

  // A drag of one held file asked for straight from the service, with a
  // press already on the page, as when the page's own gesture starts it.
  void startHeldDrag(std::vector<std::string>& answers) {
    pressOnEmptyPage();
    service_->startDrag(
        R"({"items": [{"kind": "file", "name": "held.bin", "size": 4, "downloadUrl": "http://127.0.0.1:1/held.bin"}]})",
        DragHost{view(), [](const std::string&) {}}, [&](std::string answer) { answers.push_back(std::move(answer)); });
    ASSERT_TRUE(pumpUntil([this] { return pointerGrabbed(); }, 5s));
  }

  HeldHttpClient client_;
  std::unique_ptr<UriListTarget> target_;
};

TEST_F(UriListTargetTest, ATargetAskingWhileHoveringIsAnsweredAtOnceAndTheDropWaitsForTheFiles) {
  ASSERT_TRUE(startDragging(oneFile()));
  // Nothing is fetched before a target outside asks.
  pace(300ms);
  EXPECT_EQ(client_.started, 0);
  travelTo(target_->dropPoint());
  ASSERT_EQ(target_->hoverAnswers.size(), 1u) << "the target's request was held";
  ASSERT_EQ(client_.started, 1);
  const auto folders = stagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path staged = folders[0] / "0" / "held.bin";
  EXPECT_EQ(target_->hoverAnswers[0], fileUriList({staged}));
  EXPECT_FALSE(fs::exists(staged));
  // Only a copy is offered outside the window.
  EXPECT_EQ(target_->offered, GDK_ACTION_COPY);

  // The drop's request waits for the download, which answers meanwhile.
  ScopedTicker release([&] {
    if (!target_->waiting) return true;
    client_.release("held bytes");
    return false;
  });
  xdo({"mouseup", "1"});
  EXPECT_EQ(answer(), "copy");
  ASSERT_EQ(target_->dropAnswers.size(), 1u);
  EXPECT_EQ(target_->dropAnswers[0], fileUriList({staged}));
  EXPECT_EQ(test::readFile(staged), "held bytes");
  EXPECT_EQ(client_.cancelled, 0);
}

// The last download arriving in the same turn of the main loop as the end
// of the drag, while a target's request waits for the files: the wait
// serves what it holds; the log says why it gave up when it did.
TEST_F(UriListTargetTest, TheDragMayEndInTheTurnItsLastFileArrives) {
  ScopedDragLog log;
  std::vector<std::string> answers;
  startHeldDrag(answers);
  if (HasFailure()) return;
  ScopedTicker race([&] {
    if (!target_->waiting) return true;
    client_.release("late");
    // The file's arrival is on its way to the main loop; the drag's end
    // follows it there, to be handled in the same turn.
    postToMain([this] { dropService(); });
    return false;
  });
  travelTo(target_->dropPoint());
  xdo({"mouseup", "1"});
  EXPECT_TRUE(pumpUntil([&] { return !answers.empty(); }, 20s));
  EXPECT_EQ(answers, std::vector<std::string>{"none"});
  EXPECT_FALSE(log.has("not ready within")) << "the wait did not time out";
}

TEST_F(UriListTargetTest, AWaitEndedByTheDragSaysSo) {
  ScopedDragLog log;
  std::vector<std::string> answers;
  startHeldDrag(answers);
  if (HasFailure()) return;
  ScopedTicker end([&] {
    if (!target_->waiting) return true;
    dropService();
    return false;
  });
  travelTo(target_->dropPoint());
  xdo({"mouseup", "1"});
  EXPECT_TRUE(pumpUntil([&] { return !answers.empty(); }, 20s));
  EXPECT_EQ(answers, std::vector<std::string>{"none"});
  EXPECT_TRUE(log.has("DragOutService: the drag ended before the files were ready")) << testing::PrintToString(log.lines);
  EXPECT_FALSE(log.has("not ready within"));
  // Its download went with it.
  EXPECT_EQ(client_.cancelled, 1);
}

TEST_F(UriListTargetTest, DragsWithoutADropOutsideFetchNothingOrStopWhatTheyStarted) {
  // Cancelled over the page, and dropped back inside: nothing fetched.
  ASSERT_TRUE(startDragging(oneFile()));
  travelTo(onScreen(300, 300));
  xdo({"key", "Escape"});
  EXPECT_EQ(answer(), "none");
  xdo({"mouseup", "1"});
  pageValue("(fixture.drag.acceptInside = true, 1)");
  ASSERT_TRUE(startDragging(oneFile()));
  travelTo(onScreen(200, 500));
  xdo({"mouseup", "1"});
  EXPECT_EQ(answer(), "move");
  pageValue("(fixture.drag.acceptInside = false, 1)");
  EXPECT_EQ(client_.started, 0);
  EXPECT_TRUE(stagingFolders().empty());

  // Shown to a target, then cancelled there: the download it started stops
  // and its copy goes.
  ASSERT_TRUE(startDragging(oneFile()));
  travelTo(target_->dropPoint());
  ASSERT_EQ(client_.started, 1);
  xdo({"key", "Escape"});
  EXPECT_EQ(answer(), "none");
  xdo({"mouseup", "1"});
  EXPECT_EQ(client_.cancelled, 1);
  EXPECT_TRUE(pumpUntil([] { return stagingFolders().empty(); }, 5s));
}

TEST_F(UriListTargetTest, CopiesOfADropOutsideStayForAReaderStillCopyingThem) {
  // Two drops outside; a slow reader still has the second one's file open
  // when the app goes.
  std::vector<fs::path> staged;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    target_ = std::make_unique<UriListTarget>();
    pace(300ms);
    ASSERT_TRUE(startDragging(oneFile()));
    travelTo(target_->dropPoint());
    client_.release("kept " + std::to_string(i));
    xdo({"mouseup", "1"});
    ASSERT_EQ(answer(), "copy");
    ASSERT_EQ(target_->dropAnswers.size(), 1u);
    gchar** uris = g_uri_list_extract_uris(target_->dropAnswers[0].c_str());
    ASSERT_NE(uris[0], nullptr);
    g_autofree gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr);
    g_strfreev(uris);
    staged.emplace_back(path);
  }
  // Long after the drops, while the app runs, both are there.
  pace(2s);
  ASSERT_TRUE(fs::exists(staged[0]));
  ASSERT_TRUE(fs::exists(staged[1]));
  const pid_t reader = fork();
  if (reader == 0) {
    const int fd = open(staged[1].c_str(), O_RDONLY);
    if (fd < 0) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_TRUE(pumpUntil([&] { return dragout::anyFileOpenUnder(staged[1].parent_path().parent_path()); }, 5s));
  dropService();
  EXPECT_FALSE(fs::exists(staged[0].parent_path().parent_path()));
  EXPECT_EQ(test::readFile(staged[1]), "kept 1");
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  fs::remove_all(staged[1].parent_path().parent_path());
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::test::GuiEnvironment environment;
  veltrix::environment = &environment;
  return veltrix::test::runGuiTests(argc, argv, environment);
}
