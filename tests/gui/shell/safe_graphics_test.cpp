// Safe graphics as the real executable starts it: its web process carries
// WebKit's switches, the page still paints, and a renderer that fails twice
// early marks the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app_process.h"
#include "gui/webview/gui_support.h"
#include "support/test_support.h"

// After gtest: X11's headers define None and Bool.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;

std::vector<pid_t> webProcessesOf(pid_t app) { return processesBelow(app, "WebKitWebProcess"); }

// The environment a process started with.
std::map<std::string, std::string> environmentOf(pid_t pid) {
  std::map<std::string, std::string> variables;
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    if (const auto equals = entry.find('='); equals != std::string::npos) {
      variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    start = end + 1;
  }
  return variables;
}

std::optional<std::string> valueIn(const std::map<std::string, std::string>& variables, const std::string& name) {
  const auto it = variables.find(name);
  if (it == variables.end()) return std::nullopt;
  return it->second;
}

class SafeGraphicsTest : public testing::Test {
 protected:
  SafeGraphicsTest() : home_(dir_.path()) {}

  std::string profile(const std::string& stem) const { return stem + "-" + std::to_string(getpid()); }

  // The app's web process once there is one, and its environment.
  std::optional<std::map<std::string, std::string>> webProcessEnvironment(const AppProcess& app) {
    // One that has just ended (WebKit ends a spare one now and then) reads
    // as empty: the environment of a live one never is.
    std::map<std::string, std::string> environment;
    const bool found = waitFor(
        [&] {
          for (pid_t pid : webProcessesOf(app.pid())) {
            environment = environmentOf(pid);
            if (!environment.empty()) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    if (!found) return std::nullopt;
    return environment;
  }

  ScopedTempDir dir_;
  AppHome home_;
};

TEST_F(SafeGraphicsTest, TheWebProcessCarriesTheSwitches) {
  static constexpr struct {
    const char* name;
    const char* settings;  // null: no settings file
    bool option;
    bool safe;
  } kCases[] = {
      {"the option", nullptr, true, true},
      {"the setting", R"({"safeGraphics": true})", false, true},
      {"the option over a setting of false", R"({"safeGraphics": false})", true, true},
      {"neither", R"({"safeGraphics": false})", false, false},
  };
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) {
    GTEST_SKIP() << "WEBKIT_DISABLE_COMPOSITING_MODE is set where the tests run: every case would carry it";
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = profile(std::string("env-") + (c.option ? "o" : "") + (c.settings ? "s" : "") +
                                     (c.safe ? "1" : "0"));
    if (c.settings) writeFile(home_.settingsFile(name), c.settings);
    std::vector<std::string> arguments{"--profile=" + name, "--no-crash-monitor"};
    if (c.option) arguments.emplace_back("--safe-graphics");
    AppProcess app(home_, arguments);
    const auto environment = webProcessEnvironment(app);
    ASSERT_TRUE(environment) << "no web process\n" << readFile(home_.logFile(name));
    if (c.safe) {
      EXPECT_EQ(valueIn(*environment, "WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
      EXPECT_EQ(valueIn(*environment, "WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
      EXPECT_TRUE(waitForLogLine(home_.logFile(name), "Graphics: safe mode by ")) << readFile(home_.logFile(name));
    } else {
      EXPECT_EQ(valueIn(*environment, "WEBKIT_DISABLE_COMPOSITING_MODE"), std::nullopt);
      EXPECT_EQ(valueIn(*environment, "WEBKIT_DISABLE_DMABUF_RENDERER"),
                valueIn(home_.environment(), "WEBKIT_DISABLE_DMABUF_RENDERER"));
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0);
  }
}

// How many pixels of `pixbuf` are within a few steps of `rgb`.
std::size_t pixelsNear(GdkPixbuf* pixbuf, std::array<int, 3> rgb) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::size_t count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      bool near = true;
      for (int i = 0; i < 3; ++i) near = near && std::abs(p[i] - rgb[i]) <= 6;
      count += near ? 1 : 0;
    }
  }
  return count;
}

// The fixture page's title band (#1784E8, 36 pixels high across the page)
// shows in a capture of the window: WebKit painted it, not only the toolkit's
// buttons over it.
TEST_F(SafeGraphicsTest, ThePageStillPaints) {
  if (!gtk_init_check(nullptr, nullptr) || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    GTEST_SKIP() << "no X11 display to capture the window from";
  }
  FixtureServer web;
  const std::string name = profile("paint");
  AppProcess app(home_, {"--profile=" + name, "--no-crash-monitor", "--safe-graphics"},
                 {{"QUORVALE_APP_URL", web.url("/index.html")}});
  const auto log = home_.logFile(name);
  ASSERT_TRUE(waitForLogLine(log, "Main page: first load ended", std::chrono::seconds(60))) << readFile(log);
  ASSERT_TRUE(waitForLogLine(log, "Graphics: safe mode by --safe-graphics")) << readFile(log);

  std::size_t blue = 0;
  const bool painted = waitFor(
      [&] {
        // The app's visible window; raised, since other tests' windows may
        // stand over it on the shared display.
        const auto found = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app.pid())});
        std::istringstream ids(found.output);
        unsigned long id = 0;
        while (ids >> id) {
          run({"xdotool", "windowraise", std::to_string(id)});
          GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), id);
          if (window == nullptr) continue;
          const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
          GdkPixbuf* capture = width > 0 && height > 0 ? gdk_pixbuf_get_from_window(window, 0, 0, width, height)
                                                       : nullptr;
          g_object_unref(window);
          if (capture == nullptr) continue;
          blue = pixelsNear(capture, {0x17, 0x84, 0xE8});
          g_object_unref(capture);
          // The band is 36 pixels high across a window at least 320 wide.
          if (blue >= 36 * 200) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(painted) << "pixels of the page's title band: " << blue << "\n" << readFile(log);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitForExit(), 0);
}

// Two ends of the page's renderer in the first minute mark the next start,
// which uses safe graphics and says so; the mark stays for the start after.
TEST_F(SafeGraphicsTest, TwoEarlyRendererFailuresMarkTheNextStart) {
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) {
    GTEST_SKIP() << "WEBKIT_DISABLE_COMPOSITING_MODE is set where the tests run: the next start could not show it";
  }
  FixtureServer web;
  const std::string name = profile("fallback");
  const std::map<std::string, std::string> page{{"QUORVALE_APP_URL", web.url("/index.html")}};
  const auto log = home_.logFile(name);
  const fs::path mark = home_.dataFolder(name) / "safe-graphics.json";
  // The page's console reaches the log: each load of the fixture page says
  // when its renderer runs it.
  writeFile(home_.settingsFile(name), R"({"logWebConsole": true})");
  const std::string pageRan = "[WebView] fixture globals ";
  {
    AppProcess app(home_, {"--profile=" + name, "--no-crash-monitor"}, page);
    std::set<pid_t> killed;
    for (std::size_t round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      // A renderer killed while it still starts may never be reported: the
      // kill waits until the page runs in it.
      ASSERT_TRUE(waitFor([&] { return countLogLines(log, pageRan) >= round; }, std::chrono::seconds(60)))
          << readFile(log);
      std::vector<pid_t> renderers;
      ASSERT_TRUE(waitFor([&] {
        renderers.clear();
        for (pid_t pid : webProcessesOf(app.pid())) {
          if (!killed.contains(pid)) renderers.push_back(pid);
        }
        return !renderers.empty();
      }));
      for (pid_t pid : renderers) {
        ::kill(pid, SIGKILL);
        killed.insert(pid);
      }
      ASSERT_TRUE(waitFor([&] { return countLogLines(log, "Reloading the page: page renderer exited") >= round; }))
          << readFile(log);
    }
    ASSERT_TRUE(waitForLogLine(
        log, "Graphics: the page's renderer failed twice in the first minute; the next start uses safe graphics"))
        << readFile(log);
    EXPECT_TRUE(fs::is_regular_file(mark));
    EXPECT_EQ(countLogLines(log, "Graphics: safe mode"), 0u) << "this start drew normally";
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(std::chrono::seconds(60)), 0) << readFile(log);
  }
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    const std::size_t before = countLogLines(log, "Graphics: safe mode, since the page's renderer failed twice");
    const std::size_t loadsBefore = countLogLines(log, "Main page: first load ended");
    AppProcess app(home_, {"--profile=" + name, "--no-crash-monitor"}, page);
    const auto environment = webProcessEnvironment(app);
    ASSERT_TRUE(environment) << readFile(log);
    EXPECT_EQ(valueIn(*environment, "WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    ASSERT_TRUE(waitFor([&] { return countLogLines(log, "Main page: first load ended") > loadsBefore; },
                        std::chrono::seconds(60)))
        << readFile(log);
    // Once per start.
    EXPECT_EQ(countLogLines(log, "Graphics: safe mode, since the page's renderer failed twice"), before + 1)
        << readFile(log);
    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(), 0);
    EXPECT_TRUE(fs::is_regular_file(mark)) << "a start in safe graphics that runs fine keeps the mark";
  }
}

}  // namespace
}  // namespace veltrix::test
