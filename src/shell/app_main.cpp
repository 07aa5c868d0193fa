#include "shell/app_main.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/activation.h"
#include "appearance/dark_style_gtk.h"
#include "appearance/desktop_color_scheme_gio.h"
#include "appcore/graphics_mode.h"
#include "crash/crash_guard.h"
#include "crash/crash_monitor.h"
#include "foundation/allocator_tuning.h"
#include "foundation/process_identity.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/open_file_limit.h"
#include "shell/app_delegate.h"
#include "shell/crash_hooks.h"
#include "shell/termination.h"
#include "shell/this_process.h"
#include "windows/window_activation_gtk.h"

namespace veltrix {
namespace {

// The application icon from the resource folder; the toolkit's default icon
// stays when there is none.
void loadAppIcon(const ProcessIdentity& identity) {
  const auto folder = identity.resourceFolder();
  if (folder.empty()) return;
  const auto path = folder / "AppIcon.png";
  g_autoptr(GError) error = nullptr;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    if (!gtk_window_set_default_icon_from_file(path.c_str(), &error)) {
      Log().warning(std::string("Cannot load the application icon: ") + error->message);
    }
  }
}

// Ends the main loop and every nested loop (a modal dialog's) above it.
gboolean quitEveryLoop(gpointer) {
  if (gtk_main_level() == 0) return G_SOURCE_REMOVE;
  gtk_main_quit();
  return gtk_main_level() > 1 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The token the desktop started this process with, read before GTK opens
// the display: GTK takes "DESKTOP_STARTUP_ID" there for our first window
// (and ends the launcher's startup sequence when it maps).
Activation launchToken(bool* fromStartupId) {
  *fromStartupId = false;
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = g_getenv(name);
    if (value == nullptr) continue;
    if (auto token = checkedActivationToken(value)) {
      *fromStartupId = std::string_view(name) == "DESKTOP_STARTUP_ID";
      return {.token = *token};
    }
  }
  return {};
}

// Once the display is open: the tokens are this launch's alone, and no
// program we start may take them for its own (GTK asks that of its
// programs). A Wayland token alone becomes the X11 display's startup id, so
// that the first window maps with it under XWayland.
void settleLaunchToken(const Activation& launch, bool fromStartupId) {
  g_unsetenv("DESKTOP_STARTUP_ID");
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  GdkDisplay* display = gdk_display_get_default();
  if (!launch.token.empty() && !fromStartupId && display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    gdk_x11_display_set_startup_notification_id(display, launch.token.c_str());
  }
}

}  // namespace

int appMain(int argc, char** argv) {
  // OpenSSL's clean-up at exit would free what threads still running then
  // use (a challenge key in the making, a transfer's TLS): the process's end
  // frees it all anyway. This must come before OpenSSL's first use.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Read once, here; every part gets it from the shell.
  const auto identity = std::make_shared<const ProcessIdentity>(readThisProcessIdentity());
  // The monitor role ("--crash-monitor=" first) comes before anything else:
  // no display, no lock, no start-up log.
  if (auto code = CrashMonitor::runIfMonitor(argc, argv, productCrashEnvironment(*identity))) return *code;
  keepFreedHeapTopsForReuse();
  CrashGuard::installHandlers(argc, argv);
  raiseOpenFileLimit();

  std::vector<std::string> arguments(argv, argv + argc);
  markMainThread();

  // The window system is X11; under Wayland the application runs through
  // XWayland, unless the user chose a backend.
  setenv("GDK_BACKEND", "x11", 0);
  // WebKit reads its graphics switches from the environment once, and its
  // web processes inherit them: they are settled here, while this is the
  // only thread. A few stats; the settings file only when it exists.
  const std::string webkitVersion = std::to_string(webkit_get_major_version()) + "." +
                                    std::to_string(webkit_get_minor_version()) + "." +
                                    std::to_string(webkit_get_micro_version());
  const GraphicsChoice graphics = chooseGraphics(readGraphicsFacts(
      arguments, processEnvironment(), identity->userDataFolder(), webkitVersion, nvidiaDriverMarkers()));
  for (const auto& [name, value] : graphics.environment()) setenv(name.c_str(), value.c_str(), 1);
  bool fromStartupId = false;
  const Activation launch = launchToken(&fromStartupId);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%s: cannot open the display\n", arguments.empty() ? "new-veltrix" : arguments[0].c_str());
    return 1;
  }
  settleLaunchToken(launch, fromStartupId);
  loadAppIcon(*identity);
  // The desktop's light or dark appearance, before the first window shows:
  // once the main window's first load has been asked for, so that the load
  // waits neither on the session bus nor on the desktop's settings (the
  // page gets the preference with its first script all the same). A theme
  // the user chose (GTK_THEME) is said in the log at once, as it always was.
  std::optional<DarkStyle> darkStyle;
  const auto followDesktopAppearance = [&darkStyle, identity] {
    if (darkStyle) return;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    darkStyle.emplace(makePortalColorScheme(bus), identity->environment, gtk_settings_get_default());
  };
  if (const auto theme = identity->environment("GTK_THEME"); theme && !theme->empty()) followDesktopAppearance();

  ShellParts parts = defaultShellParts(identity, graphics, webkitVersion, followDesktopAppearance);
  parts.launchActivation = [launch] {
    Activation activation = launch;
    // The launch's own moment too, for a token the window manager does not
    // know (a Wayland token that XWayland's window manager does not share).
    activation.time = xServerTimeNow();
    return activation;
  };
  auto delegate = std::make_shared<AppDelegate>(std::move(parts), arguments,
                                                [] { g_idle_add(&quitEveryLoop, nullptr); });
  std::weak_ptr<AppDelegate> weak = delegate;
  installQuitSignals([weak] {
    if (auto live = weak.lock()) live->requestTermination();
  });
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        try {
          static_cast<AppDelegate*>(data)->didFinishLaunching();
        } catch (const std::exception& e) {
          Log().error(std::string("Start-up failed: ") + e.what());
        }
        return G_SOURCE_REMOVE;
      },
      delegate.get(), nullptr);

  gtk_main();

  const bool stoppedInTime = delegate->willTerminate();
  Log().flush();
  if (!stoppedInTime) {
    // The server's stop or start-up's later work still runs on another
    // thread; leave without the static destructors it could race with.
    std::fflush(nullptr);
    _exit(0);
  }
  delegate.reset();
  return 0;
}

}  // namespace veltrix
