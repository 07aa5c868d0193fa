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
// It also applies the application's user agent. WebKit refuses a user agent
// that is not a valid header value by its product-token grammar, and ours
// ("New Veltrix;Desktop (...)") is not one, although the web application
// recognises the desktop companion by it. So the extension puts it into the
// "User-Agent" header of every HTTP request the page sends and makes
// `navigator.userAgent` answer it in every frame. The text arrives as the
// extension's initialization data; an empty text leaves WebKit's own.
//
// Everything here runs on the web process's main thread.

#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace {

// Set once in the initializer, before any page exists.
std::string* gUserAgent = nullptr;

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

void applyUserAgent(JSCContext* context) {
  if (gUserAgent == nullptr) {
    return;
  }
  // The accessor lives on the prototype; redefining it there covers every
  // navigator of this frame. The text is passed as a value, never as source.
  g_autoptr(JSCValue) define = jsc_context_evaluate(
      context,
      "(function (ua) { Object.defineProperty(Navigator.prototype, 'userAgent', "
      "{ get: function () { return ua; }, configurable: true, enumerable: true }); })",
      -1);
  if (define == nullptr || !jsc_value_is_function(define)) {
    return;
  }
  g_autoptr(JSCValue) result =
      jsc_value_function_call(define, G_TYPE_STRING, gUserAgent->c_str(), G_TYPE_NONE);
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
  }
}

gboolean sendRequest(WebKitWebPage* /*page*/, WebKitURIRequest* request,
                     WebKitURIResponse* /*redirect*/, gpointer /*data*/) {
  if (gUserAgent != nullptr) {
    // Null for requests that are not HTTP.
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
      soup_message_headers_replace(headers, "User-Agent", gUserAgent->c_str());
    }
  }
  return FALSE;  // let the request go on
}

void pageCreated(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
  g_signal_connect(page, "send-request", G_CALLBACK(sendRequest), nullptr);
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
  applyUserAgent(context);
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

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* userData) {
  const char* userAgent = nullptr;
  if (userData != nullptr && g_variant_is_of_type(const_cast<GVariant*>(userData), G_VARIANT_TYPE("(s)"))) {
    g_variant_get(const_cast<GVariant*>(userData), "(&s)", &userAgent);
  }
  if (userAgent != nullptr && *userAgent != '\0') {
    gUserAgent = new std::string(userAgent);
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
