/* The anchor of the start-up and idle benchmarks: a bare WebKitGTK window of
 * the main window's size on a first start (three quarters of the primary
 * monitor's work area; the size drives the memory of the window's surfaces)
 * that loads one page and stays open, with nothing else. Built by the benchmark scripts themselves:
 *   cc bare_webview.c $(pkg-config --cflags --libs webkit2gtk-4.1) */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_destroy(GtkWidget *widget, gpointer data) {
  (void)widget;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  int width = 420;
  int height = 800;
  GdkDisplay *display = gdk_display_get_default();
  GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
  if (monitor == NULL && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != NULL) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    width = (int)(area.width * 0.75 + 0.5);
    height = (int)(area.height * 0.75 + 0.5);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
