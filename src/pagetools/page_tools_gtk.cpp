/*
 * Wraps a web view in an overlay and adds zoom, find in page, printing and, when a downloads
 * service is given, a downloads indicator. Keys, the wheel, context menu items and the find bar's
 * buttons arrive as C signals in Signals, which calls the matching PageTools method. Find works in
 * two halves: search() starts WebKit's search and count, and the results come back later through
 * signals that set matches_ and current_. The handlers hold a bare pointer to the object, so the
 * destructor disconnects them before it lets go of the window and the view.
 */
#include "pagetools/page_tools_gtk.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "downloads/downloads_indicator_gtk.h"
#include "downloads/web_downloads.h"
#include "foundation/log.h"
#include "pagetools/zoom_steps.h"

namespace veltrix {
namespace {

// Wrapping around has to match findNext() and findPrevious(), which wrap the shown position in the
// same way.
constexpr guint32 kFindOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// Below the title area the page draws in the main window.
constexpr int kFindBarTop = 36;

WebKitFindController* finder(WebKitWebView* view) { return webkit_web_view_get_find_controller(view); }

GtkWidget* iconButton(const char* icon, const std::string& tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  // A click on the button leaves the focus in the find entry, where keyBefore() needs it to catch
  // Esc and Shift+Enter.
  gtk_widget_set_can_focus(button, FALSE);
  gtk_widget_set_tooltip_text(button, tooltip.c_str());
  return button;
}

// State of one printToFile() call. It holds the operation's reference while the operation's
// signals hold the job, and printFinished() ends both. An empty error means success.
struct PrintJob {
  GObjectRef<WebKitPrintOperation> operation;
  std::function<void(std::string)> done;
  std::string error;
};

}  // namespace

// GTK and WebKit trampolines. Nothing escapes into C.
struct PageTools::Signals {
  // Keys pressed in the page reach it first: the view hands those it leaves
  // alone back to the window, after which they come here (connected after
  // the window's own handler). Taking them before the view would leave the
  // view waiting for the key it handed back, and it would drop the next one.
  static gboolean keyAfter(GtkWidget*, GdkEventKey* event, gpointer data) {
    try {
      // The mask drops lock keys such as Caps Lock, which would otherwise count as a further
      // modifier and disable the shortcuts.
      const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
      return static_cast<PageTools*>(data)->keyPressed(event->keyval, modifiers) ? TRUE : FALSE;
    } catch (...) {
      Log().error("Page tools: key handling failed");
      return FALSE;
    }
  }

  // Keys pressed in the find bar come here first: the entry would take Esc.
  static gboolean keyBefore(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<PageTools*>(data);
    // Acts only while the entry has the focus; in all other cases the key goes on to the window
    // and the page. Returning TRUE ends the emission, so neither the entry nor keyAfter() sees a
    // key handled here.
    if (!self->findOpen() || !gtk_widget_has_focus(self->findEntry_)) return FALSE;
    return keyAfter(widget, event, data);
  }

  static gboolean scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<PageTools*>(data);
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    // Exactly Ctrl: with Shift or Alt added, the event stays with the page.
    if (modifiers != GDK_CONTROL_MASK) return FALSE;
    switch (event->direction) {
      case GDK_SCROLL_UP: self->zoomIn(); break;
      case GDK_SCROLL_DOWN: self->zoomOut(); break;
      case GDK_SCROLL_SMOOTH: {
        // A touchpad's deltas add up to one step per unit.
        self->wheelDelta_ += event->delta_y;
        // Deltas of -0.4, -0.4 and -0.4 add up to -1.2: one zoomIn() and -0.2 kept for the next
        // event. The loop lets one large delta make several steps.
        while (self->wheelDelta_ <= -1.0) {
          self->wheelDelta_ += 1.0;
          self->zoomIn();
        }
        while (self->wheelDelta_ >= 1.0) {
          self->wheelDelta_ -= 1.0;
          self->zoomOut();
        }
        break;
      }
      default: break;
    }
    // Ctrl with the wheel is consumed in every direction, so the page does not scroll while it
    // zooms.
    return TRUE;
  }

  static void counted(WebKitFindController*, guint count, gpointer data) {
    auto* self = static_cast<PageTools*>(data);
    self->matches_ = count;
    // search() has set current_ to 0, so the first count of a new search moves it to 1. A later
    // count for the same search keeps the position reached.
    if (self->current_ == 0 && count > 0) self->current_ = 1;
    if (count == 0) self->current_ = 0;
    gtk_label_set_text(GTK_LABEL(self->findCount_), self->findStatus().c_str());
  }

  static void notFound(WebKitFindController*, gpointer data) {
    auto* self = static_cast<PageTools*>(data);
    // A failed search clears both counters, which makes findNext() and findPrevious() return early
    // and the label show the "find.none" text.
    self->matches_ = 0;
    self->current_ = 0;
    gtk_label_set_text(GTK_LABEL(self->findCount_), self->findStatus().c_str());
  }

  static void searchChanged(GtkSearchEntry*, gpointer data) { static_cast<PageTools*>(data)->search(true); }
  static void activate(GtkEntry*, gpointer data) { static_cast<PageTools*>(data)->findNext(); }
  static void next(GtkButton*, gpointer data) { static_cast<PageTools*>(data)->findNext(); }
  static void previous(GtkButton*, gpointer data) { static_cast<PageTools*>(data)->findPrevious(); }
  static void close(GtkButton*, gpointer data) { static_cast<PageTools*>(data)->closeFind(); }

  static gboolean print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
    auto* self = static_cast<PageTools*>(data);
    try {
      webkit_print_operation_run_dialog(operation, self->window_);
    } catch (...) {
      Log().error("Page tools: printing failed");
    }
    // Tells WebKit the request is handled; otherwise it would open a print dialog of its own after
    // this one.
    return TRUE;
  }

  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                              gpointer data) {
    auto* self = static_cast<PageTools*>(data);
    const auto& texts = self->services_.texts;
    GActionGroup* group = G_ACTION_GROUP(self->actions_.get());
    auto add = [&](const char* name, const char* key) {
      // The name must be one that addActions() registered, because the menu item is built from the
      // action found here.
      GAction* action = g_action_map_lookup_action(G_ACTION_MAP(group), name);
      webkit_context_menu_append(
          menu, webkit_context_menu_item_new_from_gaction(action, texts.string(key).c_str(), nullptr));
    };
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    add("zoom-in", "zoom.in");
    add("zoom-out", "zoom.out");
    add("zoom-reset", "zoom.reset");
    add("find", "find.open");
    add("print", "print.open");
    // FALSE lets WebKit show the menu with the added items; TRUE would suppress it.
    return FALSE;
  }

  static void action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* self = static_cast<PageTools*>(data);
    // One handler serves all the actions, so the name decides. A new action needs its name both
    // here and in addActions().
    const std::string name = g_action_get_name(G_ACTION(action));
    if (name == "zoom-in") self->zoomIn();
    if (name == "zoom-out") self->zoomOut();
    if (name == "zoom-reset") self->zoomReset();
    if (name == "find") self->openFind();
    if (name == "print") self->print();
  }

  static void printFinished(WebKitPrintOperation*, gpointer data) {
    // Takes the job back from printToFile(). The handlers are disconnected while the job still
    // holds the operation, and the job is freed after the callback, even if that throws.
    std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(data));
    g_signal_handlers_disconnect_by_data(job->operation.get(), data);
    try {
      job->done(job->error);
    } catch (...) {
      Log().error("Page tools: the print's answer failed");
    }
  }

  static void printFailed(WebKitPrintOperation*, GError* error, gpointer data) {
    // Only records the message: WebKit emits "finished" after "failed", and printFinished()
    // delivers the answer. Answering here too would call the callback twice.
    static_cast<PrintJob*>(data)->error = error && error->message ? error->message : "printing failed";
  }
};

PageTools::PageTools(GtkWindow* window, WebKitWebView* view, PageToolsServices services)
    : window_(window), view_(view), services_(std::move(services)) {
  // The window and the view may be destroyed before this object: it holds a
  // reference to each so that its handlers can still be disconnected.
  g_object_ref(window_);
  g_object_ref(view_);
  // The overlay has to exist before buildFindBar() and the indicator, which both add themselves to
  // it. The view must not have a parent yet, since a GTK widget can have only one.
  overlay_ = GObjectRef<GtkWidget>::sink(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_.get()), GTK_WIDGET(view_));
  buildFindBar();
  if (services_.downloads) {
    indicator_ = std::make_shared<GtkDownloadsIndicator>(services_.texts);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_.get()), indicator_->widget());
    downloadsToken_ = services_.downloads->attach(view_, window_, indicator_);
  }
  addActions();
  // Set directly on the view and not through setZoom(), so restoring the level does not save it
  // again. Clamping keeps a stored value within the range of ZoomSteps.
  if (services_.savedZoom) webkit_web_view_set_zoom_level(view_, ZoomSteps::clamp(services_.savedZoom()));

  g_signal_connect(window_, "key-press-event", G_CALLBACK(Signals::keyBefore), this);
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(Signals::keyAfter), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(Signals::scroll), this);
  g_signal_connect(view_, "print", G_CALLBACK(Signals::print), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Signals::contextMenu), this);
  g_signal_connect(finder(view_), "counted-matches", G_CALLBACK(Signals::counted), this);
  g_signal_connect(finder(view_), "failed-to-find-text", G_CALLBACK(Signals::notFound), this);
}

PageTools::~PageTools() {
  // The window and the view can live on after this object, so their handlers must go first. The
  // find controller is reached through the view, which is why the view's reference is released
  // only near the end.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(finder(view_), this);
  // The bar's widgets have handlers of ours: they go with it, here or with
  // the window already.
  gtk_widget_destroy(findBar_);
  g_object_unref(findBar_);
  // Ends the downloads attachment while the view and the window it was made with are still
  // referenced.
  downloadsToken_.reset();
  g_object_unref(view_);
  g_object_unref(window_);
}

void PageTools::buildFindBar() {
  const auto& texts = services_.texts;
  findBar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  // Turns the floating reference into one of our own, so that findBar_ stays a valid pointer for
  // the destructor even when the window has already destroyed the widget tree.
  g_object_ref_sink(findBar_);
  gtk_style_context_add_class(gtk_widget_get_style_context(findBar_), "app-notification");
  gtk_widget_set_halign(findBar_, GTK_ALIGN_END);
  gtk_widget_set_valign(findBar_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(findBar_, kFindBarTop);
  gtk_widget_set_margin_end(findBar_, 12);
  findEntry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(findEntry_), texts.string("find.placeholder").c_str());
  gtk_entry_set_width_chars(GTK_ENTRY(findEntry_), 22);
  findCount_ = gtk_label_new(nullptr);
  gtk_label_set_width_chars(GTK_LABEL(findCount_), 10);
  GtkWidget* previous = iconButton("go-up-symbolic", texts.string("find.previous"));
  GtkWidget* next = iconButton("go-down-symbolic", texts.string("find.next"));
  GtkWidget* close = iconButton("window-close-symbolic", texts.string("find.close"));
  gtk_box_pack_start(GTK_BOX(findBar_), findEntry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(findBar_), findCount_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(findBar_), previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(findBar_), next, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(findBar_), close, FALSE, FALSE, 0);
  g_signal_connect(findEntry_, "search-changed", G_CALLBACK(Signals::searchChanged), this);
  g_signal_connect(findEntry_, "activate", G_CALLBACK(Signals::activate), this);
  g_signal_connect(previous, "clicked", G_CALLBACK(Signals::previous), this);
  g_signal_connect(next, "clicked", G_CALLBACK(Signals::next), this);
  g_signal_connect(close, "clicked", G_CALLBACK(Signals::close), this);
  // Shows the children once, then exempts the bar from later show_all calls and hides it. A
  // show_all on the window therefore does not open the bar, and openFind() needs to show only the
  // bar itself.
  gtk_widget_show_all(findBar_);
  gtk_widget_set_no_show_all(findBar_, TRUE);
  gtk_widget_hide(findBar_);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_.get()), findBar_);
}

void PageTools::addActions() {
  actions_ = GObjectRef<GSimpleActionGroup>::adopt(g_simple_action_group_new());
  for (const char* name : {"zoom-in", "zoom-out", "zoom-reset", "find", "print"}) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(Signals::action), this);
    g_action_map_add_action(G_ACTION_MAP(actions_.get()), G_ACTION(action));
    // The action map keeps its own reference, so the one from creation is dropped.
    g_object_unref(action);
  }
}

bool PageTools::keyPressed(unsigned keyval, unsigned modifiers) {
  const bool control = (modifiers & GDK_CONTROL_MASK) != 0;
  const bool shift = (modifiers & GDK_SHIFT_MASK) != 0;
  const bool other = (modifiers & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  // Alt, Super and the like are left alone, even together with Ctrl.
  if (other) return false;
  // Caps Lock or Shift delivers "F" for the F key; lowered, it matches the letter cases below.
  const unsigned key = gdk_keyval_to_lower(keyval);
  if (control) {
    switch (key) {
      // Shift is ignored for zooming, because on many layouts plus is Shift and equal, and
      // underscore is Shift and minus. The keypad's 0 arrives as Insert when Num Lock is off.
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add: zoomIn(); return true;
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract: zoomOut(); return true;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
      case GDK_KEY_KP_Insert: zoomReset(); return true;
      case GDK_KEY_f: if (shift) return false; openFind(); return true;
      case GDK_KEY_p: if (shift) return false; print(); return true;
      case GDK_KEY_g:
        // With the bar closed, Ctrl+G is not taken and stays available to others.
        if (!findOpen()) return false;
        shift ? findPrevious() : findNext();
        return true;
      default: return false;
    }
  }
  if (!findOpen()) return false;
  if (keyval == GDK_KEY_Escape && !shift) {
    closeFind();
    return true;
  }
  if (keyval == GDK_KEY_F3) {
    shift ? findPrevious() : findNext();
    return true;
  }
  // Plain Enter is left to the entry, whose "activate" signal runs findNext(). Shift+Enter has to
  // be caught here to go backwards.
  if (shift && (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) && gtk_widget_has_focus(findEntry_)) {
    findPrevious();
    return true;
  }
  return false;
}

double PageTools::zoomLevel() const { return webkit_web_view_get_zoom_level(view_); }
// Steps start from the view's present level and not from a stored copy, so they also follow a
// level set elsewhere.
void PageTools::zoomIn() { setZoom(ZoomSteps::larger(zoomLevel())); }
void PageTools::zoomOut() { setZoom(ZoomSteps::smaller(zoomLevel())); }
void PageTools::zoomReset() { setZoom(1.0); }

void PageTools::setZoom(double level) {
  level = ZoomSteps::clamp(level);
  webkit_web_view_set_zoom_level(view_, level);
  // Saves the clamped level, the same value the view was given.
  if (services_.saveZoom) services_.saveZoom(level);
}

// The bar's visibility is the only record of whether find is open.
bool PageTools::findOpen() const { return gtk_widget_get_visible(findBar_); }

void PageTools::openFind() {
  gtk_widget_show(findBar_);
  gtk_widget_grab_focus(findEntry_);
  // The last search, selected so that typing replaces it.
  gtk_editable_select_region(GTK_EDITABLE(findEntry_), 0, -1);
  // closeFind() ended WebKit's search and cleared the counters, so the kept text has to be
  // searched again to bring back highlights and count.
  if (!searched_.empty()) search(true);
}

void PageTools::closeFind() {
  if (!findOpen()) return;
  // Removes the highlights. searched_ and the entry keep their text for the next openFind().
  webkit_find_controller_search_finish(finder(view_));
  matches_ = 0;
  current_ = 0;
  // Focus moves into the page before the bar hides, never through none.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_widget_hide(findBar_);
}

void PageTools::search(bool) {
  searched_ = gtk_entry_get_text(GTK_ENTRY(findEntry_));
  // Cleared before the new results arrive, so that stepping does nothing until the count for this
  // text is in.
  matches_ = 0;
  current_ = 0;
  WebKitFindController* controller = finder(view_);
  // An emptied entry ends the search and blanks the label at once, since no signal will follow to
  // do it.
  if (searched_.empty()) {
    webkit_find_controller_search_finish(controller);
    gtk_label_set_text(GTK_LABEL(findCount_), "");
    return;
  }
  webkit_find_controller_search(controller, searched_.c_str(), kFindOptions, G_MAXUINT);
  // A call of its own, because the search does not report a total; its result arrives in
  // counted(). G_MAXUINT leaves the number of matches practically unlimited.
  webkit_find_controller_count_matches(controller, searched_.c_str(), kFindOptions, G_MAXUINT);
}

void PageTools::findNext() {
  if (!findOpen()) openFind();
  // When the bar was closed, openFind() has just restarted the search and matches_ is still 0, so
  // this first call only reopens the bar.
  if (searched_.empty() || matches_ == 0) return;
  webkit_find_controller_search_next(finder(view_));
  // With 3 matches, 1 becomes 2 and 3 becomes 3 % 3 + 1 = 1. The check above keeps the divisor
  // from being 0.
  current_ = current_ % matches_ + 1;
  gtk_label_set_text(GTK_LABEL(findCount_), findStatus().c_str());
}

void PageTools::findPrevious() {
  if (!findOpen()) openFind();
  if (searched_.empty() || matches_ == 0) return;
  webkit_find_controller_search_previous(finder(view_));
  // With 3 matches, 3 becomes 2 and 1 wraps to 3.
  current_ = current_ <= 1 ? matches_ : current_ - 1;
  gtk_label_set_text(GTK_LABEL(findCount_), findStatus().c_str());
}

std::string PageTools::findStatus() const {
  if (searched_.empty()) return {};
  // Empty text gives an empty label, so "none found" appears only for a real search.
  if (matches_ == 0) return services_.texts.string("find.none");
  return services_.texts.string("find.count", {std::to_string(current_), std::to_string(matches_)});
}

void PageTools::print() {
  auto operation = GObjectRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(view_));
  // Returns once the dialog is closed; the same window is its parent as for printing started by
  // the page.
  webkit_print_operation_run_dialog(operation.get(), window_);
}

void PageTools::printToFile(const std::filesystem::path& pdf, std::function<void(std::string)> done) {
  auto job = std::make_unique<PrintJob>();
  job->operation = GObjectRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(view_));
  job->done = std::move(done);
  auto settings = GObjectRef<GtkPrintSettings>::adopt(gtk_print_settings_new());
  // The path must be absolute, as g_filename_to_uri() makes no URI from a relative one.
  g_autofree char* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
  gtk_print_settings_set_printer(settings.get(), "Print to File");
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  webkit_print_operation_set_print_settings(job->operation.get(), settings.get());
  WebKitPrintOperation* operation = job->operation.get();
  // From here the job belongs to the signal handlers and is freed in printFinished(). Both
  // handlers are connected before printing starts, so no result can be missed.
  auto* raw = job.release();
  g_signal_connect(operation, "failed", G_CALLBACK(Signals::printFailed), raw);
  g_signal_connect(operation, "finished", G_CALLBACK(Signals::printFinished), raw);
  webkit_print_operation_print(operation);
}

}  // namespace veltrix
