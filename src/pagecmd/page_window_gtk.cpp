/*
 * Turns a page's window requests into GTK calls and answers its queries from state gathered by
 * signal handlers. Window state events and the window manager's property feed the reported values,
 * and a maximise or keep-above request is laid over them until settle() finds it reported on.
 * Button events on the content keep a copy of the last press, which beginMove() hands to the
 * window manager. The handlers get the object as a raw pointer, so they are disconnected when a
 * widget or the object goes.
 */
#include "pagecmd/page_window_gtk.h"

#include "foundation/log.h"

namespace veltrix {
namespace {

// What the page asked for stands until the window manager reports on that
// state: a report that agrees, or one that changes the state another way.
void settle(std::optional<bool>& requested, bool before, bool reported) {
  // With true requested and false before, a report of false says nothing new and the request
  // stands, while a report of true fulfils it. With true before as well, a report of false is a
  // change made elsewhere, so the request is dropped.
  if (requested && (reported == *requested || reported != before)) {
    requested.reset();
  }
}

}  // namespace

GtkPageWindow::GtkPageWindow(GtkWindow* window, GtkWidget* content) : window_(window), content_(content) {
  g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  // GDK delivers property changes only to windows whose event mask asks for them.
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(onProperty), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(onMapped), this);
  // Signals tell only of later changes, so a window that is already realised is read once here. An
  // unrealised one starts with no state bits set.
  if (GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window_))) {
    state_ = gdk_window_get_state(gdkWindow);
    readWindowManagerState();
  }
  // Asked for before the window was mapped, GTK keeps it in its own state.
  keepAboveWanted_ = keptAbove_ || (state_ & GDK_WINDOW_STATE_ABOVE) != 0;
  if (content_ != nullptr) {
    g_signal_connect(content_, "destroy", G_CALLBACK(onContentDestroyed), this);
    gtk_widget_add_events(content_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(content_, "button-press-event", G_CALLBACK(onPress), this);
    g_signal_connect(content_, "button-release-event", G_CALLBACK(onRelease), this);
  }
}

GtkPageWindow::~GtkPageWindow() {
  forgetPress();
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
  }
}

// A destroyed widget may live on while someone holds a reference; it is done
// with all the same.
void GtkPageWindow::onWindowDestroyed(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // Disconnected here because the destructor skips a window_ that is null.
  g_signal_handlers_disconnect_by_data(widget, self);
  self->window_ = nullptr;
}

void GtkPageWindow::onContentDestroyed(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  g_signal_handlers_disconnect_by_data(widget, self);
  self->content_ = nullptr;
  // With the handlers gone no release can be seen any more, so the press would otherwise count as
  // held for good.
  self->forgetPress();
}

gboolean GtkPageWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // Taken before state_ is overwritten, since settle() needs both sides of the change.
  const bool wasMaximized = (self->state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->state_ = event->new_window_state;
  settle(self->maximizeRequested_, wasMaximized, (self->state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  // An event that leaves the above bit unchanged says nothing about it, and must not undo what the
  // property reported.
  if ((event->changed_mask & GDK_WINDOW_STATE_ABOVE) != 0) {
    const bool wasAbove = self->keptAbove_;
    self->keptAbove_ = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
    settle(self->keepAboveRequested_, wasAbove, self->keptAbove_);
  }
  return FALSE;
}

gboolean GtkPageWindow::onMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  gtk_window_set_keep_above(self->window_, self->keepAboveWanted_ ? TRUE : FALSE);
  return FALSE;
}

gboolean GtkPageWindow::onProperty(GtkWidget*, GdkEventProperty* event, gpointer data) {
  if (event->atom == gdk_atom_intern_static_string("_NET_WM_STATE")) {
    // An exception must not unwind through the C frames of GTK that called this handler.
    try {
      static_cast<GtkPageWindow*>(data)->readWindowManagerState();
    } catch (...) {
      Log().error("Main window: reading the window state failed");
    }
  }
  return FALSE;
}

void GtkPageWindow::readWindowManagerState() {
  GdkWindow* gdkWindow = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (gdkWindow == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    return;  // a hidden window keeps what it had
  }
  GdkAtom type = GDK_NONE;
  int format = 0;
  int length = 0;
  guchar* data = nullptr;
  // Stays false when the property cannot be read, so a missing property counts as a report of not
  // being kept above.
  bool above = false;
  // Atoms arrive converted to GdkAtoms.
  if (gdk_property_get(gdkWindow, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"),
                       0, 1024, FALSE, &type, &format, &length, &data)) {
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    const GdkAtom aboveAtom = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
    // The length is in bytes and each atom is pointer-sized here: three atoms with 8-byte pointers
    // give 24, and 24 / 8 makes three turns.
    for (std::size_t i = 0; i < static_cast<std::size_t>(length) / sizeof(GdkAtom); ++i) {
      above = above || atoms[i] == aboveAtom;
    }
    g_free(data);
  }
  settle(keepAboveRequested_, keptAbove_, above);
  keptAbove_ = above;
}

gboolean GtkPageWindow::onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // A double click also sends a GDK_2BUTTON_PRESS after its plain presses; that one is ignored and
  // the plain press stays. The event belongs to GTK and ends with the signal, hence the copy.
  if (event->type == GDK_BUTTON_PRESS) {
    self->forgetPress();
    self->press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;  // the page gets the press as well
}

gboolean GtkPageWindow::onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // Only the button of the stored press ends it: with the left one held, releasing the right one
  // changes nothing.
  if (self->press_ != nullptr && self->press_->button.button == event->button) {
    self->forgetPress();
  }
  return FALSE;
}

void GtkPageWindow::forgetPress() {
  if (press_ != nullptr) {
    gdk_event_free(press_);
    press_ = nullptr;
  }
}

bool GtkPageWindow::isMaximized() const {
  // A pending request wins even when it is false: after unmaximize() the answer is false although
  // the reported bit may still be set.
  return window_ != nullptr && maximizeRequested_.value_or((state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0);
}

void GtkPageWindow::maximize() {
  if (window_ != nullptr) {
    // Noted before the GTK call, so that a report arriving during it finds the request to settle.
    maximizeRequested_ = true;
    gtk_window_maximize(window_);
  }
}

void GtkPageWindow::unmaximize() {
  if (window_ != nullptr) {
    maximizeRequested_ = false;
    gtk_window_unmaximize(window_);
  }
}

void GtkPageWindow::minimize() {
  if (window_ != nullptr) {
    gtk_window_iconify(window_);
  }
}

void GtkPageWindow::moveTo(int x, int y) {
  if (window_ != nullptr) {
    gtk_window_move(window_, x, y);
  }
}

void GtkPageWindow::resizeTo(int width, int height) {
  // GTK refuses a width or height that is not above zero and leaves the size as it was.
  if (window_ != nullptr) {
    gtk_window_resize(window_, width, height);
  }
}

std::optional<std::pair<int, int>> GtkPageWindow::size() const {
  if (window_ == nullptr) {
    return std::nullopt;
  }
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  return std::make_pair(width, height);
}

void GtkPageWindow::beginMove() {
  if (window_ == nullptr || press_ == nullptr) {
    return;
  }
  // This refers into press_, so the press may be freed only after the drag call. Root coordinates
  // are cut to whole pixels, 100.7 to 100. A second call without a new press does nothing.
  const GdkEventButton& press = press_->button;
  gtk_window_begin_move_drag(window_, static_cast<int>(press.button), static_cast<int>(press.x_root),
                             static_cast<int>(press.y_root), press.time);
  // The window manager owns the drag now; the release goes to it.
  forgetPress();
}

void GtkPageWindow::setKeepAbove(bool above) {
  if (window_ == nullptr) {
    return;
  }
  // Both are set before GTK and the observer are called, so an observer that asks isKeptAbove()
  // gets the new value. The wanted value outlives the report, for onMapped(), while the requested
  // one lasts only until it is settled.
  keepAboveWanted_ = above;
  keepAboveRequested_ = above;
  gtk_window_set_keep_above(window_, above ? TRUE : FALSE);
  if (keepAboveObserver_) {
    keepAboveObserver_(above);
  }
}

bool GtkPageWindow::isKeptAbove() const { return window_ != nullptr && keepAboveRequested_.value_or(keptAbove_); }

// No request is remembered for this state: right after setFullscreen() the answer is still the
// last reported one.
bool GtkPageWindow::isFullscreen() const {
  return window_ != nullptr && (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkPageWindow::setFullscreen(bool fullscreen) {
  if (window_ == nullptr) {
    return;
  }
  if (fullscreen) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
}

}  // namespace veltrix
