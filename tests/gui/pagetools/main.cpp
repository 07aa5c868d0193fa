// GUI tests of the page tools and downloads: a real display (Xvfb), a private
// session bus (dbus-run-session) and real keys and clicks (xdotool).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/main_thread.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("GDK_BACKEND", "x11", 1);
  // The toolkit's own file chooser, which xdotool can drive, not a portal's.
  unsetenv("GTK_USE_PORTAL");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "gui tests need a display\n");
    return 1;
  }
  veltrix::markMainThread();
  return RUN_ALL_TESTS();
}
