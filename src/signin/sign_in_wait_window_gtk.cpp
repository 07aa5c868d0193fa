/*
 * Builds the waiting window and reports which way the user went. show() finds the anchor window
 * and hands back a GtkWaitShown, whose constructor puts the widgets up; the buttons and the
 * window's close box all lead to choose(), which records that a choice was made and posts the
 * callback to the main loop. The window stays up until the owner destroys the handle. That also
 * drops the shared choices, which is how a task still queued finds out that it has nothing left to
 * call.
 */
#include "signin/sign_in_wait_window_gtk.h"

#include <gtk/gtk.h>

#include "foundation/c_handles.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "signin/sign_in_anchor_gtk.h"

namespace veltrix {
namespace {

// One window. The choice is reported from a posted task, never inside the
// button's or the window's signal, and only while the handle lives.
class GtkWaitShown : public SignInWaitWindow::Shown {
 public:
  GtkWaitShown(GtkWindow* parent, const Localization& texts, SignInWaitWindow::Choices choices)
      : choices_(std::make_shared<SignInWaitWindow::Choices>(std::move(choices))) {
    window_ = GObjectRef<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, Globals::getProductName().c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    if (parent != nullptr) {
      gtk_window_set_transient_for(window, parent);
      gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    GtkWidget* title = gtk_label_new(nullptr);
    // Escaping keeps a translation with & or < in it from being read as markup, which would make
    // the label's text invalid.
    g_autofree char* markup =
        g_markup_printf_escaped("<b>%s</b>", texts.string("signIn.waiting").c_str());
    gtk_label_set_markup(GTK_LABEL(title), markup);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    GtkWidget* detail = gtk_label_new(texts.string("signIn.waitingDetail").c_str());
    gtk_label_set_xalign(GTK_LABEL(detail), 0);
    gtk_label_set_line_wrap(GTK_LABEL(detail), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(detail), 48);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    GtkWidget* here = gtk_button_new_with_label(texts.string("signIn.here").c_str());
    GtkWidget* cancel = gtk_button_new_with_label(texts.string("signIn.cancel").c_str());
    gtk_widget_set_name(here, "sign-in-here");
    gtk_widget_set_name(cancel, "sign-in-cancel");
    gtk_container_add(GTK_CONTAINER(buttons), here);
    gtk_container_add(GTK_CONTAINER(buttons), cancel);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), detail, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    g_signal_connect(here, "clicked", G_CALLBACK(onHere), this);
    g_signal_connect(cancel, "clicked", G_CALLBACK(onCancel), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    gtk_widget_show_all(window_.get());
    // Enter or Space pressed straight away picks Cancel, not the other button.
    gtk_widget_grab_focus(cancel);
    gtk_window_present(window);
  }

  ~GtkWaitShown() override {
    // Anything already posted finds the choices gone.
    choices_.reset();
    close();
  }

  // GTK's signals hold the address of this object, so it must be neither copied nor moved.
  GtkWaitShown(const GtkWaitShown&) = delete;
  GtkWaitShown& operator=(const GtkWaitShown&) = delete;

 private:
  // Only the window's own handler is disconnected here; those of the buttons go with the buttons
  // when the window is destroyed.
  void close() {
    if (!window_) return;
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    gtk_widget_destroy(window_.get());
    window_.reset();
  }

  // Takes the first choice only: clicking "Sign in here instead" and then closing the window
  // before the task runs reports signInHere alone. The member pointer `which` names the callback,
  // so the task needs no pointer to this object.
  void choose(std::function<void()> SignInWaitWindow::Choices::*which) {
    if (chosen_) return;
    chosen_ = true;
    std::weak_ptr<SignInWaitWindow::Choices> weak = choices_;
    postToMain([weak, which] {
      // The locked pointer keeps the callbacks alive during the call, so one that destroys the
      // handle does not free the function it is running in. A callback left empty is skipped.
      if (auto choices = weak.lock(); choices && *choices.*which) (*choices.*which)();
    });
  }

  // `data` is the GtkWaitShown given at connect time. Nothing may be thrown out of a GTK handler,
  // so a failure to post ends in the log.
  static void onHere(GtkButton*, gpointer data) {
    try {
      static_cast<GtkWaitShown*>(data)->choose(&SignInWaitWindow::Choices::signInHere);
    } catch (...) {
      Log().error("Sign-in waiting window: the choice could not be handled");
    }
  }
  static void onCancel(GtkButton*, gpointer data) {
    try {
      static_cast<GtkWaitShown*>(data)->choose(&SignInWaitWindow::Choices::cancel);
    } catch (...) {
      Log().error("Sign-in waiting window: the choice could not be handled");
    }
  }
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    try {
      static_cast<GtkWaitShown*>(data)->choose(&SignInWaitWindow::Choices::cancel);
    } catch (...) {
      Log().error("Sign-in waiting window: closing could not be handled");
    }
    // The owner closes it when it hears the choice.
    return TRUE;
  }

  // Shared only so that posted tasks can watch it weakly; this object is the lasting owner.
  std::shared_ptr<SignInWaitWindow::Choices> choices_;
  GObjectRef<GtkWidget> window_;
  bool chosen_ = false;
};

class GtkSignInWaitWindow : public SignInWaitWindow {
 public:
  GtkSignInWaitWindow(std::function<GtkWindow*()> parent, Localization texts)
      : parent_(std::move(parent)), texts_(std::move(texts)) {}

  // The anchor is looked up anew at each call, so the window stands over the one that is current
  // then.
  std::unique_ptr<Shown> show(Choices choices) override {
    if (gdk_display_get_default() == nullptr) return nullptr;
    return std::make_unique<GtkWaitShown>(signInAnchorWindow(parent_), texts_, std::move(choices));
  }

 private:
  std::function<GtkWindow*()> parent_;
  Localization texts_;
};

}  // namespace

std::shared_ptr<SignInWaitWindow> makeGtkSignInWaitWindow(std::function<GtkWindow*()> parent, Localization texts) {
  return std::make_shared<GtkSignInWaitWindow>(std::move(parent), std::move(texts));
}

}  // namespace veltrix
