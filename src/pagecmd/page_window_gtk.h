#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "pagecmd/page_window.h"

namespace veltrix {

// The page's window on a GtkWindow. Its states (maximised, kept above, full
// screen) are the ones the window manager last reported, except that a
// maximising or keeping above the page asked for is answered as asked until
// the window manager reports on it (agreeing, or changing that state its own
// way), so that a query right after the request sees it. Keeping above is
// read from the window manager's _NET_WM_STATE while the window is mapped,
// since GTK 3 leaves it out of the window states of mapped windows (and the
// window manager drops the property while the window is hidden). What the
// page asked for is asserted again whenever the window is mapped: GTK 3
// forgets a keeping above that it did not see reported. A drag starts from
// the last button press seen on `content` (the web view) while that button
// is still down, since a command that arrives by message has no current
// event of its own.
//
// Main thread. Once the window is destroyed, alive() is false and every
// operation does nothing.
class GtkPageWindow : public PageWindow {
 public:
  GtkPageWindow(GtkWindow* window, GtkWidget* content);
  ~GtkPageWindow() override;
  GtkPageWindow(const GtkPageWindow&) = delete;
  GtkPageWindow& operator=(const GtkPageWindow&) = delete;

  bool alive() const { return window_ != nullptr; }
  // Called with each keeping above that is asked for, before the window
  // manager has carried it out.
  void setKeepAboveObserver(std::function<void(bool)> observer) { keepAboveObserver_ = std::move(observer); }

  bool isMaximized() const override;
  void maximize() override;
  void unmaximize() override;
  void minimize() override;
  void moveTo(int x, int y) override;
  void resizeTo(int width, int height) override;
  std::optional<std::pair<int, int>> size() const override;
  void beginMove() override;
  void setKeepAbove(bool above) override;
  bool isKeptAbove() const override;
  bool isFullscreen() const override;
  void setFullscreen(bool fullscreen) override;

 private:
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static gboolean onProperty(GtkWidget*, GdkEventProperty* event, gpointer data);
  static gboolean onMapped(GtkWidget*, GdkEvent*, gpointer data);
  void readWindowManagerState();

  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer data);
  static void onWindowDestroyed(GtkWidget* widget, gpointer data);
  static void onContentDestroyed(GtkWidget* widget, gpointer data);
  void forgetPress();

  GtkWindow* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  bool keptAbove_ = false;      // as the window manager reports it
  bool keepAboveWanted_ = false;  // as last asked for
  // Asked for and not yet reported on by the window manager.
  std::optional<bool> maximizeRequested_;
  std::optional<bool> keepAboveRequested_;
  GdkEvent* press_ = nullptr;  // owned copy
  std::function<void(bool)> keepAboveObserver_;
};

}  // namespace veltrix
