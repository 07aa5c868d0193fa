#include "gui/pagecmd/gui_environment.h"

// Before Xlib, whose None macro breaks the test framework's headers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/desktop_apps_gio.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "support/test_identity.h"
#include "pagecmd/cookie_jar_gtk.h"
#include "pagecmd/save_panel_gtk.h"
#include "pagecmd/stand_in_services.h"
#include "appcore/user_settings.h"

namespace veltrix::test {
namespace {

// The window that `window` names in its _NET_SUPPORTING_WM_CHECK, or None.
Window supportingWindow(Display* display, Window window) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = None;
  if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_WINDOW && count == 1) {
    found = *reinterpret_cast<Window*>(data);
  }
  if (data != nullptr) {
    XFree(data);
  }
  return found;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Whether a window manager that follows the extended hints runs on the
// display: the root names a check window that names itself (a window manager
// that has gone may leave the root's property behind).
bool windowManagerRunning() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  auto* previous = XSetErrorHandler(ignoreErrors);
  const Window child = supportingWindow(display, DefaultRootWindow(display));
  const bool running = child != None && supportingWindow(display, child) == child;
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return running;
}

gboolean wake(gpointer) { return G_SOURCE_CONTINUE; }

// Reads the first line a child writes; empty when there is none.
std::string firstLine(int fd) {
  FILE* stream = fdopen(fd, "r");
  char line[64] = {};
  const bool read = stream != nullptr && fgets(line, sizeof line, stream) != nullptr;
  if (stream != nullptr) {
    fclose(stream);
  }
  return read ? line : "";
}


// Asks a child to end and reaps it; one that has not ended after two seconds
// is killed. (openbox has been seen to hang for good in XCloseDisplay on its
// way out, inside libX11's display lock.)
void endChild(GPid pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      g_spawn_close_pid(pid);
      return;
    }
    usleep(10'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
}

}  // namespace

GuiEnvironment::GuiEnvironment() = default;

GuiEnvironment::~GuiEnvironment() {
  for (GPid pid : {webApp_, windowManager_, display_}) {
    if (pid != 0) {
      endChild(pid);
    }
  }
}

void GuiEnvironment::prepare() {
  const auto data = root() / "data";
  const auto config = root() / "config";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(downloads());
  writeFile(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads().string() + "\"\n");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  std::filesystem::create_directories(root() / "cache");
  setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
  setenv("GTK_USE_PORTAL", "0", 1);
}

ProcessIdentity GuiEnvironment::identity() const { return identityUnder(root()); }

UserSettings GuiEnvironment::freshSettings() const {
  const auto file = UserSettings::filePathIn(identity().userDataFolder());
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return UserSettings::load(file);
}

bool GuiEnvironment::start(std::string& error) {
  // Without one, GTK would start a bus of its own tied to our display, which
  // ends this process when the display goes.
  if (getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    error = "gui tests need a session bus: run them under dbus-run-session";
    return false;
  }
  return startDisplay(error) && startWindowManager(error) && startWebApp(error);
}

bool GuiEnvironment::startDisplay(std::string& error) {
  // Xvfb writes the number of the display it chose to -displayfd.
  // -noreset: by default the server resets whenever its last client leaves,
  // and closes a connection still in its set-up when that happens. Each look
  // for the window manager below is a client that comes and goes, so openbox,
  // connecting meanwhile, would fail to open the display now and then.
  const char* argv[] = {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  int out = -1;
  g_autoptr(GError) spawnError = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                         G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &display_, nullptr, &out, nullptr, &spawnError)) {
    error = std::string("Xvfb: ") + spawnError->message;
    return false;
  }
  int number = -1;
  if (sscanf(firstLine(out).c_str(), "%d", &number) != 1 || number < 0) {
    error = "Xvfb gave no display";
    return false;
  }
  setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
  return true;
}

bool GuiEnvironment::startWindowManager(std::string& error) {
  if (windowManagerRunning()) {
    return true;
  }
  // Under load (every case brings its own display and window manager up at
  // once) openbox can be slow to take the display, has been seen to hang
  // for good inside libX11 while starting, and to quit at once; a stuck one
  // is replaced, one that quit is started again after a pause that grows
  // with each attempt (five quick quits in a row have been seen within a
  // second).
  // What openbox says goes to a file of the environment's, so that a failure
  // can say why it quit.
  const auto output = root() / "openbox.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    g_autoptr(GError) spawnError = nullptr;
    const int log = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const bool spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
        nullptr, nullptr, -1, log, log, nullptr, nullptr, 0, &windowManager_, nullptr, nullptr, nullptr,
        &spawnError);
    if (log >= 0) {
      close(log);
    }
    if (!spawned) {
      error = std::string("openbox: ") + spawnError->message;
      return false;
    }
    bool quit = false;
    const GPid started = windowManager_;
    const auto runningOrQuit = [&quit, started] {
      int status = 0;
      quit = waitpid(started, &status, WNOHANG) == started;
      return quit || windowManagerRunning();
    };
    if (waitFor(runningOrQuit, std::chrono::seconds(20)) && !quit) {
      return true;
    }
    if (quit) {
      g_spawn_close_pid(windowManager_);
      std::this_thread::sleep_for(std::chrono::milliseconds(250) * (attempt + 1));
    } else {
      endChild(windowManager_);
    }
    windowManager_ = 0;
  }
  error = "openbox did not take the display";
  // The display server itself may have gone (killed by someone else's stale
  // PID, say): say so, with how it ended.
  if (int status = 0; waitpid(display_, &status, WNOHANG) == display_) {
    error += WIFSIGNALED(status) ? "; the display server was killed by signal " + std::to_string(WTERMSIG(status))
                                 : "; the display server ended with status " + std::to_string(WEXITSTATUS(status));
    g_spawn_close_pid(display_);
    display_ = 0;
  } else if (Display* display = XOpenDisplay(nullptr)) {
    // Then the server was there, and openbox's connections were dropped.
    error += "; the display server runs, and this process can open it";
    XCloseDisplay(display);
  } else {
    error += "; the display server runs, but this process cannot open it either";
  }
  std::string said;
  if (g_autofree char* text = nullptr; g_file_get_contents(output.c_str(), &text, nullptr, nullptr)) {
    said = text;
  }
  if (!said.empty()) {
    error += "; it said: " + said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  }
  return false;
}

bool GuiEnvironment::startWebApp(std::string& error) {
  const std::string script = std::string(VELTRIX_TESTS_DIR) + "/fixtures/webapp/serve.py";
  const char* argv[] = {"python3", script.c_str(), "--port", "0", nullptr};
  int out = -1;
  g_autoptr(GError) spawnError = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &webApp_, nullptr, &out, nullptr, &spawnError)) {
    error = std::string("fixture server: ") + spawnError->message;
    return false;
  }
  int port = 0;
  if (sscanf(firstLine(out).c_str(), "PORT %d", &port) != 1 || port <= 0) {
    error = "fixture server gave no port";
    return false;
  }
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  return true;
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short timer keeps a blocking iteration from waiting past the deadline.
  const guint waker = g_timeout_add(10, wake, nullptr);
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(waker);
  return met;
}

int runGuiTests(int argc, char** argv, GuiEnvironment& environment,
                const std::function<bool(std::string& error)>& beforeGtk) {
  environment.prepare();
  markMainThread();
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }
  std::string error;
  if (!environment.start(error) || (beforeGtk && !beforeGtk(error))) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "gui tests need a display\n");
    return 1;
  }
  Log().setLogPath(environment.root() / "log");
  const int result = RUN_ALL_TESTS();
  Log().flush();
  Log().setLogPath(std::nullopt);
  return result;
}

std::shared_ptr<PageAnswer> startPageScript(void* view, const std::string& body) {
  auto answer = std::make_shared<PageAnswer>();
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PageAnswer>> answer(static_cast<std::shared_ptr<PageAnswer>*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          (*answer)->error = error->message;
        } else if (value != nullptr && !jsc_value_is_undefined(value)) {
          g_autofree char* text = jsc_value_to_json(value, 0);
          if (text != nullptr) (*answer)->value = nlohmann::json::parse(text, nullptr, false);
        }
        (*answer)->done = true;
      },
      new std::shared_ptr<PageAnswer>(answer));
  return answer;
}

void* visibleFileChooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

MainWindowConfig fixtureWindowConfig(const GuiEnvironment& environment, std::string title,
                                     WebKitWebContext* context) {
  MainWindowConfig config;
  config.title = std::move(title);
  config.appUrl = environment.appOrigin() + "/index.html";
  config.webContext = context;
  config.extensionsDir = VELTRIX_WEBEXT_DIR;
  return config;
}

PageSession::Services fixturePageServices(MainWindow& window, WebKitWebContext* context, UserSettings& settings) {
  PageSession::Services services;
  services.savePanel = makeGtkSavePanel([&window] { return window.window(); });
  services.cookies = makeWebKitCookieJar(webkit_web_context_get_website_data_manager(context));
  services.signIn = makeStandInSignInBroker(false);
  services.desktopApps = std::make_shared<GioDesktopApps>();
  services.settings = PageSettings{[&settings]() -> UserSettings& { return settings; }, [] {}};
  services.dragOut = makeStandInDragOut();
  services.events = makeStandInEventChannel();
  services.loop = makeGlibMainLoop();
  return services;
}

std::unique_ptr<PageSession> mainPageSession(MainWindow& window, const PageSession::Services& services,
                                             std::weak_ptr<PageApp> app) {
  return makePageSession(services, {.table = PageTable::main,
                                    .app = std::move(app),
                                    .view = mainPageView(window.webView()),
                                    .window = window.window(),
                                    .placeTitleBar = [&window](double height) { window.setTitleBarHeight(height); },
                                    .keepAboveChanged = [&window](bool above) { window.keepAboveChanged(above); }});
}

}  // namespace veltrix::test
