/*
 * Supplies the mouse event that a drag must be started from. Signal handlers on the view keep a
 * copy of the latest primary press or motion, and a request is answered from that copy at once if
 * it is fresh enough. Otherwise the request is queued until the next motion with the button held,
 * a release or a timeout, the last two giving null. The hook has to be installed on the view
 * beforehand, or a request can only time out.
 */
#include "dragout/drag_pointer_gtk.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace veltrix::dragout {

namespace {

constexpr const char* kStateKey = "veltrix-drag-pointer";
constexpr gint64 kFreshMicroseconds = 500'000;
constexpr guint kWaitMilliseconds = 500;

struct EventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using EventPtr = std::unique_ptr<GdkEvent, EventFree>;

// One waiter for a seed; the timer and the pointer may both try to end it.
struct Wait {
  std::function<void(GdkEvent*)> seeded;
  guint timer = 0;
  bool finished = false;

  // Removing the timer also deletes the reference it holds, so the caller must hold its own while
  // this runs.
  void finish(GdkEvent* event) {
    if (finished) return;
    finished = true;
    if (timer != 0) {
      g_source_remove(timer);
      timer = 0;
    }
    // Moved out first, so that whatever the handler captured is freed when this call returns.
    // Exceptions stop here because the callers are GLib callbacks.
    auto call = std::move(seeded);
    try {
      if (call) call(event);
    } catch (...) {
      Log().error("DragOutService: the seed handler failed");
    }
  }
};

struct PointerState {
  EventPtr last;  // the last press or motion with the left button held
  gint64 lastAt = 0;
  bool held = false;
  std::vector<std::shared_ptr<Wait>> waits;

  // The list is emptied before any handler runs, so a handler that queues a new wait does not
  // disturb the loop.
  void settle(GdkEvent* event) {
    auto waits = std::move(this->waits);
    this->waits.clear();
    for (auto& wait : waits) wait->finish(event);
  }

  static void destroy(gpointer data) {
    auto* state = static_cast<PointerState*>(data);
    state->settle(nullptr);
    delete state;
  }
};

PointerState* stateOf(GtkWidget* view) {
  return static_cast<PointerState*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

void record(PointerState* state, GdkEvent* event) {
  // GTK's event is only good during the signal, hence the copy.
  state->last.reset(gdk_event_copy(event));
  state->lastAt = g_get_monotonic_time();
}

gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<PointerState*>(data);
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    state->held = true;
    record(state, reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* state = static_cast<PointerState*>(data);
  // The mask catches a release that never reached this view, where `held` would still be true.
  if (state->held && (event->state & GDK_BUTTON1_MASK) != 0) {
    record(state, reinterpret_cast<GdkEvent*>(event));
    state->settle(state->last.get());
  }
  return FALSE;
}

gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<PointerState*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) {
    state->held = false;
    state->last.reset();
    // With the button up no motion can seed the drag, so waiters get null now instead of at the
    // timeout.
    state->settle(nullptr);
  }
  return FALSE;
}

std::string typeText(const GdkEvent* event) {
  return event != nullptr ? std::to_string(static_cast<int>(event->type)) : "nil";
}

}  // namespace

void installDragPointerHook(GtkWidget* view) {
  // A second install would free the state that the first handlers still point to.
  if (view == nullptr || stateOf(view) != nullptr) return;
  auto* state = new PointerState();
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, PointerState::destroy);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), state);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(onMotion), state);
  g_signal_connect(view, "button-release-event", G_CALLBACK(onRelease), state);
}

void waitForDragSeed(GtkWidget* view, std::function<void(GdkEvent*)> seeded) {
  PointerState* state = view != nullptr ? stateOf(view) : nullptr;
  // With a copy recorded at 1,000,000 µs, a request at 1,400,000 uses it and one at 1,600,000
  // waits.
  if (state != nullptr && state->held && state->last &&
      g_get_monotonic_time() - state->lastAt <= kFreshMicroseconds) {
    Log().info("DragOutService: using the recorded pointer event (" + typeText(state->last.get()) + ")");
    seeded(state->last.get());
    return;
  }
  Log().info("DragOutService: no recent pointer event with the button held (" +
             typeText(state != nullptr ? state->last.get() : nullptr) + "); waiting for the next");
  auto wait = std::make_shared<Wait>();
  wait->seeded = std::move(seeded);
  if (state != nullptr) state->waits.push_back(wait);
  // The timer holds the wait; the pointer state may have let it go first.
  auto* held = new std::shared_ptr<Wait>(wait);
  wait->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kWaitMilliseconds,
      [](gpointer data) -> gboolean {
        auto wait = *static_cast<std::shared_ptr<Wait>*>(data);
        // Cleared so that finish() does not remove the source that is being dispatched.
        wait->timer = 0;
        wait->finish(nullptr);
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); });
}

}  // namespace veltrix::dragout
