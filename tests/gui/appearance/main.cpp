// GUI tests of the desktop's appearance: a real display (Xvfb), a private
// session bus (dbus-run-session) and GSettings in memory.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/main_thread.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("GDK_BACKEND", "x11", 1);
  // The tests set GNOME's color-scheme key; never in the user's settings.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  unsetenv("GTK_THEME");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "gui tests need a display\n");
    return 1;
  }
  veltrix::markMainThread();
  return RUN_ALL_TESTS();
}
