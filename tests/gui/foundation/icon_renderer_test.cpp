// Icons of file types and applications rendered by the GTK icon theme, under a
// real display, for the private desktop of DesktopFixture.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/desktop_apps_gio.h"
#include "foundation/file_type_info.h"
#include "foundation/icon_renderer_gtk.h"
#include "foundation/main_thread.h"
#include "gui/foundation/icon_png.h"
#include "integration/foundation/desktop_fixture.h"

namespace veltrix {
namespace {

using test::isIconPng;

TEST(GtkIconRendererTest, TypeAndApplicationIcons) {
  GioDesktopApps apps;
  FileTypeLookup lookup(apps, makeGtkIconRenderer());
  FileTypeInfo info = lookup.query("docx");
  EXPECT_TRUE(isIconPng(info.iconBase64Png));
  // ASSERT, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(info.openHandlers.size(), 3u);
  EXPECT_TRUE(isIconPng(info.openHandlers[0].iconBase64Png));  // a 48 x 48 image file, scaled
  EXPECT_TRUE(isIconPng(info.openHandlers[1].iconBase64Png));  // a theme icon
  EXPECT_EQ(info.openHandlers[2].iconBase64Png, std::nullopt);  // in no theme
}

TEST(GtkIconRendererTest, RendersOnTheMainThreadForOtherThreads) {
  GioDesktopApps apps;
  FileTypeLookup lookup(apps, makeGtkIconRenderer());
  // Set only after info is written, so the main thread can poll it without touching info while the
  // worker fills it.
  std::atomic<bool> done{false};
  FileTypeInfo info;
  std::thread worker([&] {
    info = lookup.query("docx");
    done = true;
  });
  // The iterations do not block, so the deadline is checked even when no event arrives.
  gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
  while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  if (!done) {
    // The worker is stuck waiting for the main thread; let it finish before failing.
    while (!done) g_main_context_iteration(nullptr, TRUE);
    FAIL() << "no answer from the main thread in time";
  }
  // info is read only after the join, when the worker can no longer write to it.
  worker.join();
  EXPECT_TRUE(isIconPng(info.iconBase64Png));
  ASSERT_FALSE(info.openHandlers.empty());
  EXPECT_TRUE(isIconPng(info.openHandlers[0].iconBase64Png));
}

// One const lookup answers all three requests through the same renderer.
TEST(GtkIconRendererTest, SharedRendererGivesFolderAndDocumentIcons) {
  GioDesktopApps apps;
  const FileTypeLookup lookup(apps, makeGtkIconRenderer());
  EXPECT_TRUE(isIconPng(lookup.folderIconBase64Png()));
  EXPECT_TRUE(isIconPng(lookup.genericDocumentIconBase64Png()));
  EXPECT_TRUE(isIconPng(lookup.query("docx").iconBase64Png));
}

// Writes an opaque 48 x 48 image without an alpha channel. It differs from what isIconPng accepts
// in both size and colour type, so the file's bytes passed through unchanged would fail the test.
void writeWriterIcon(const std::filesystem::path& path) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 48, 48);
  gdk_pixbuf_fill(image, 0x3366ccff);
  gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  // Lives on main's stack, so it outlasts every test.
  veltrix::test::DesktopFixture fixture;
  fixture.install();
  veltrix::writeWriterIcon(fixture.writerIcon());
  // The tests run on this same thread, which also iterates the default main context while a worker
  // waits.
  veltrix::markMainThread();
  // Takes the test framework's own flags out of argv before GTK parses the rest.
  testing::InitGoogleTest(&argc, argv);
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // message below can be printed.
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "gui tests need a display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
