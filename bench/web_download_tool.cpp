// Downloads one URL through the windows' download path (WebKit's download in
// its network process, WebDownloads' partial file and final rename) into a
// folder, and prints the seconds from the start to the saved file;
// bench/web_download.sh compares it with curl on the same file and disk.
// Needs a display (xvfb-run).
//   veltrix_web_download <url> <folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "downloads/web_downloads.h"
#include "foundation/main_thread.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <url> <folder>\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "needs a display\n");
    return 2;
  }
  veltrix::markMainThread();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  auto downloads = std::make_shared<veltrix::WebDownloads>(veltrix::WebDownloads::Options{
      .context = context, .managedFolder = std::filesystem::path(argv[2])});
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  auto token = downloads->attach(view, GTK_WINDOW(window), nullptr);

  bool failed = false;
  const auto started = std::chrono::steady_clock::now();
  WebKitDownload* download = webkit_web_view_download_uri(view, argv[1]);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     std::fprintf(stderr, "download failed: %s\n", error->message);
                     *static_cast<bool*>(data) = true;
                   }),
                   &failed);
  // Started: it runs until WebDownloads lets it go.
  while (downloads->running() == 0 && !failed) g_main_context_iteration(nullptr, TRUE);
  while (downloads->running() > 0) g_main_context_iteration(nullptr, TRUE);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  g_object_unref(download);
  if (failed) return 1;
  std::printf("%.3f\n", took.count());
  return 0;
}
