// Dragging the fixture page's files out with a real pointer (xdotool) on a
// real display under openbox: into Thunar and Nautilus, which must end up
// with the files' bytes, back into our own window, which the page allows or
// not, and the drags that must answer "none": a cancel, a download that
// fails, one slower than a target waits.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "dragout/drag_messages.h"
#include "dragout/drag_out_service.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/temp_folder.h"
#include "gui/clipboard/tool_process.h"
#include "gui/pagecmd/gui_environment.h"
#include "appcore/user_settings.h"
#include "documents/save_grants.h"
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
  void SetUp() override {
    WindowWebPolicy::setShared(
        std::make_unique<WindowWebPolicy>([](const std::string&) {}, environment->appOrigin()));
    UserSettings::shared() = UserSettings();
    context_ = webkit_web_context_new_ephemeral();

    DragOutService::Options options;
    options.client = &net::HttpClient::shared();
    options.stagingParent = [] { return largeTempFolder(); };
    options.dataWait = 4s;
    options.keepAfterDrop = 600s;
    service_ = std::make_shared<DragOutService>(options);

    auto config = test::fixtureWindowConfig(*environment, "Drag source", context_);
    config.webView.appVersion = "9.9.9";
    config.webView.dragOutSupported = service_->isSupported();
    window_ = std::make_unique<MainWindow>(config, UserSettings::shared());
    window_->setUp();
    app_ = std::make_shared<NoApp>();

    auto services = test::fixturePageServices(*window_, context_);
    services.app = app_;
    services.page.ledger = &ledger_;
    services.dragOut = service_;
    bridge_ = std::make_unique<MainPageBridge>(
        MainPageBridge::Window{window_->window(), [](double) {}, [](bool) {}}, window_->webView(), services);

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
    // request may reach us after the last of those moves has aged.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      if (pumpUntil([this] { return service_->liveDrags() == 1 && pointerGrabbed(); }, 40ms)) return true;
      moveTo({start.x + 11 + i % 2, start.y + 5});  // never where the pointer is: --sync would wait
    }
    return false;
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
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<PageApp> app_;
  SaveGrants ledger_;
  std::unique_ptr<MainPageBridge> bridge_;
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

// A program on a session bus of its own (both file managers are single
// instances per bus, and another test's instance would open the window on
// its own display), in a process group of its own: the bus and whatever it
// started end with it.
class ScopedSessionProgram {
 public:
  explicit ScopedSessionProgram(const std::vector<std::string>& command) {
    std::vector<std::string> argv{"dbus-run-session", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    GPid pid = 0;
    if (g_spawn_async(nullptr, args.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      [](gpointer) { setsid(); }, nullptr, &pid, nullptr)) {
      pid_ = pid;
    }
  }
  ~ScopedSessionProgram() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    if (!pumpUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 3s)) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    kill(-pid_, SIGKILL);
  }
  ScopedSessionProgram(const ScopedSessionProgram&) = delete;
  ScopedSessionProgram& operator=(const ScopedSessionProgram&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  GPid pid_ = -1;
};

// A file manager on an empty folder of its own, its window placed right of
// ours.
class FileManagerDropTest : public DragOutGuiTest {
 protected:
  // Opens `command` on a fresh folder; answers the point to drop on.
  Point open(const std::vector<std::string>& command, const std::string& folderName, const std::string& title) {
    target_ = environment->root() / folderName;
    fs::remove_all(target_);
    fs::create_directories(target_ / "target");
    target_ /= "target";
    auto argv = command;
    argv.push_back(target_.string());
    manager_ = std::make_unique<ScopedSessionProgram>(argv);
    EXPECT_TRUE(manager_->started());
    std::string window;
    // A file manager's first start brings its services up on the session
    // bus; beside other display tests that takes a while.
    if (!pumpUntil(
            [&] {
              window = runTool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).out;
              return !window.empty();
            },
            90s)) {
      ADD_FAILURE() << "no window titled " << title;
      return {};
    }
    window = window.substr(0, window.find('\n'));
    xdo({"windowsize", "--sync", window, "700", "600"});
    xdo({"windowmove", "--sync", window, "700", "150"});
    pace(500ms);
    // An empty spot of the folder view: low in the window, away from its
    // side pane.
    return {700 + 450, 150 + 420};
  }

  fs::path target_;
  std::unique_ptr<ScopedSessionProgram> manager_;
};

TEST_F(FileManagerDropTest, ThunarWritesTheDroppedFile) {
  const Point drop = open({"thunar"}, "drop-thunar", "target - Thunar");
  if (HasFailure()) return;
  ASSERT_TRUE(startDragging());
  travelTo(drop);
  xdo({"mouseup", "1"});
  EXPECT_EQ(answer(), "copy");
  EXPECT_TRUE(pumpUntil([&] { return fs::exists(target_ / "sample-1.txt"); }, 30s));
  EXPECT_TRUE(pumpUntil([&] { return test::readFile(target_ / "sample-1.txt") == kSampleBytes; }, 10s));
  EXPECT_EQ(commands().back(), "dndDragEnd");
}

TEST_F(FileManagerDropTest, NautilusWritesTheDroppedFiles) {
  const Point drop = open({"nautilus", "--new-window"}, "drop-nautilus", "target");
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

TEST_F(FileManagerDropTest, DownloadsThatFailOrOutlastTheWaitGiveNothing) {
  const Point drop = open({"thunar"}, "drop-failing", "target - Thunar");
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
      xdo({"keydown", "ctrl"});
      moveTo(onScreen(201, 500));
      pace(250ms);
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
  const Point start = onScreen(300, 600);
  moveTo(start);
  pace();
  xdo({"mousedown", "1"});
  for (int i = 1; i <= 3; ++i) {
    moveTo({start.x + 2 * i, start.y});
    pace(40ms);
  }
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

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  veltrix::test::GuiEnvironment environment;
  veltrix::environment = &environment;
  return veltrix::test::runGuiTests(argc, argv, environment);
}
