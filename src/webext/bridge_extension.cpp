// Message intake of the page bridge, running inside WebKit's web content
// process.
//
// The UI-process script message handlers of WebKitGTK tell the receiver
// neither the sending frame nor its origin, so the page's posting function is
// defined here instead: for every frame whose window object is (re)created,
// the page world gets the function `__nativebridgePost(message)`. Each call
// serialises the message to JSON in the sending frame and sends it, together
// with that frame's URI and whether it is the main frame, as the user message
// "nativebridge" to the web view that shows the page. The UI process decides
// from those facts whether the message may run a command.
//
// Everything here runs on the web process's main thread.

#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* kFunctionName = "__nativebridgePost";
constexpr const char* kMessageName = "nativebridge";

struct FrameRef {
  WebKitWebPage* page;  // weak: cleared when the page goes away
  WebKitFrame* frame;   // strong
};

void clearPage(gpointer data, GObject* /*gone*/) {
  static_cast<FrameRef*>(data)->page = nullptr;
}

void freeFrameRef(gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  if (ref->page != nullptr) {
    g_object_weak_unref(G_OBJECT(ref->page), clearPage, ref);
  }
  g_clear_object(&ref->frame);
  delete ref;
}

// Called by the page with one argument; answers nothing.
void post(GPtrArray* args, gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  if (ref->page == nullptr || args == nullptr || args->len < 1) {
    return;
  }
  auto* message = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  g_autofree char* json = jsc_value_to_json(message, 0);
  if (json == nullptr) {
    // undefined, a function or a value that cannot be serialised
    if (JSCException* e = jsc_context_get_exception(jsc_value_get_context(message))) {
      (void)e;
      jsc_context_clear_exception(jsc_value_get_context(message));
    }
    return;
  }
  // URI is null before content has begun loading; the receiver treats an
  // empty URI as an unknown page.
  const char* uri = webkit_frame_get_uri(ref->frame);
  GVariant* body = g_variant_new("(ssb)", json, uri != nullptr ? uri : "",
                                 webkit_frame_is_main_frame(ref->frame));
  WebKitUserMessage* userMessage = webkit_user_message_new(kMessageName, body);
  webkit_web_page_send_message_to_view(ref->page, userMessage, nullptr, nullptr, nullptr);
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                         gpointer /*data*/) {
  if (world != webkit_script_world_get_default()) {
    return;
  }
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (context == nullptr) {
    return;
  }
  auto* ref = new FrameRef{page, WEBKIT_FRAME(g_object_ref(frame))};
  g_object_weak_ref(G_OBJECT(page), clearPage, ref);
  g_autoptr(JSCValue) function = jsc_value_new_function_variadic(
      context, kFunctionName, G_CALLBACK(post), ref, freeFrameRef, G_TYPE_NONE);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  // Neither writable nor configurable: a script of the page cannot put its
  // own function in the place the bridge script calls.
  jsc_value_object_define_property_data(global, kFunctionName, JSC_VALUE_PROPERTY_ENUMERABLE,
                                        function);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(
    WebKitWebExtension* /*extension*/) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
