// Message intake of the page bridge, running inside WebKit's web content
// process.
//
// The UI-process script message handlers of WebKitGTK tell the receiver
// neither the sending frame nor its origin, so the page's posting functions
// are defined here instead. Whenever a frame gets a new window object in the
// page's script world, that window gets the function
// `__nativebridgePost(message)` (which the bridge script calls) and the
// object `webkit.messageHandlers.nativebridge` with `postMessage(message)`
// (the entry point the page itself is written against). Each call serialises
// the message to JSON in the sending frame and sends it, together with the
// URI, the security origin and the main-frame flag of the document the
// function was made for, as the user message "nativebridge" to the web view
// that shows the page. The UI process decides from those facts whether the
// message may run a command.
//
// The facts are those of the document, never the frame's at the time of the
// call: a frame of another origin can keep the functions of a child frame of
// its own, navigate the child to the application and call them afterwards.
// So a call is dropped, silently, once the frame no longer shows the window
// object the function was made for. A window object WebKit keeps for the
// frame's next document (the first document of a frame replaced by one of
// the same origin) speaks for that document from then on.
//
// The security origin is not the URI's: a document of the application's
// address shown in a sandbox (an iframe's "sandbox" attribute, or a
// "Content-Security-Policy: sandbox" header) has an opaque one, serialised
// "null". It is read when the document's window object is made, before any
// script of the page runs. At each use it is read again in a script world of
// our own, whose objects no page script can reach or redefine (a script may
// have put an "origin" of its own on a window that WebKit carries over to
// the next document of its origin), and a document whose origin differs
// there counts as opaque; so does one whose sandbox a WebKit applied only
// after its window object was made.
//
// Answers, messages and the application's own scripts for the page come back
// the same way: the user messages "nativebridge-deliver" and (answered with
// the script's value) "nativebridge-evaluate" from the UI process carry a
// script and the origin it is meant for, and the script runs in the main
// frame's document only when that document's security origin is the one
// named.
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

#include <memory>
#include <string>

namespace {

// Set once in the initializer, before any page exists.
std::string* gUserAgent = nullptr;
// The script world the origins are read in; no page script runs there.
WebKitScriptWorld* gOriginWorld = nullptr;

constexpr const char* kFunctionName = "__nativebridgePost";
constexpr const char* kMessageName = "nativebridge";
constexpr const char* kDeliverName = "nativebridge-deliver";
constexpr const char* kEvaluateName = "nativebridge-evaluate";
constexpr const char* kFrameDocumentKey = "veltrix-bridge-document";
constexpr const char* kMainDocumentKey = "veltrix-bridge-main-document";

// One window object of a frame in the page's script world, and the document
// it speaks for. Owned by the posting functions made for it; the frame keeps
// a weak reference to its latest one.
struct Document {
  Document(WebKitWebPage* page, WebKitFrame* frame) : page(page), frame(WEBKIT_FRAME(g_object_ref(frame))) {
    g_object_weak_ref(G_OBJECT(page), &Document::pageGone, this);
  }
  ~Document() {
    if (page != nullptr) {
      g_object_weak_unref(G_OBJECT(page), &Document::pageGone, this);
    }
    g_object_unref(frame);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  static void pageGone(gpointer data, GObject* /*gone*/) { static_cast<Document*>(data)->page = nullptr; }

  WebKitWebPage* page;  // weak: cleared when the page goes away
  WebKitFrame* frame;   // strong
  // Identity only. A posting function keeps its own window object alive, so
  // while a call can arrive, no other window object can have this address.
  JSGlobalContextRef window = nullptr;
  std::string uri;  // empty when the document had none yet
  // Its security origin, read when the window object was made for it.
  std::string origin;
  bool mainFrame = false;
};

using DocumentRef = std::shared_ptr<Document>;

// The frame's window object in the page's script world right now; null once
// the frame is gone. WebKit's newer accessor answers a wrapper object whose
// address says nothing about the window object behind it, so the raw
// context, which is the window object's own, is compared.
JSGlobalContextRef currentWindow(WebKitFrame* frame) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_frame_get_javascript_context_for_script_world(frame, webkit_script_world_get_default());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The serialised security origin of the document whose window `context`
// is: "scheme://host[:port]", or "null" when it is opaque; empty when it
// cannot be read.
std::string originIn(JSCContext* context) {
  g_autoptr(JSCValue) value = jsc_context_evaluate(context, "self.origin", -1);
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
    return {};
  }
  if (value == nullptr || !jsc_value_is_string(value)) {
    return {};
  }
  g_autofree char* text = jsc_value_to_string(value);
  return text != nullptr ? text : "";
}

// The security origin of the document the frame shows now, read in our own
// script world, out of every page script's reach.
std::string securityOrigin(WebKitFrame* frame) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, gOriginWorld);
  return context != nullptr ? originIn(context) : std::string();
}

// The document's security origin, for a call that came from its window: the
// one read when its window object was made, while our own script world sees
// the same for the document the frame shows. Otherwise (a sandbox that WebKit
// applied only later, an "origin" a script put on a carried-over window) it
// is opaque.
std::string originOf(const Document& document) {
  return securityOrigin(document.frame) == document.origin ? document.origin : "null";
}

void freeDocumentRef(gpointer data) { delete static_cast<DocumentRef*>(data); }

// Called by the page with one argument; answers nothing.
void post(GPtrArray* args, gpointer data) {
  const DocumentRef& document = *static_cast<DocumentRef*>(data);
  if (document->page == nullptr || args == nullptr || args->len < 1) {
    return;
  }
  // The frame shows another document now (or none): whoever kept this
  // function no longer speaks for what the frame shows.
  if (currentWindow(document->frame) != document->window) {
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
  const std::string origin = originOf(*document);
  GVariant* body = g_variant_new("(sssb)", json, document->uri.c_str(), origin.c_str(), document->mainFrame);
  WebKitUserMessage* userMessage = webkit_user_message_new(kMessageName, body);
  webkit_web_page_send_message_to_view(document->page, userMessage, nullptr, nullptr, nullptr);
}

JSCValue* newPostFunction(JSCContext* context, const char* name, const DocumentRef& document) {
  return jsc_value_new_function_variadic(context, name, G_CALLBACK(post), new DocumentRef(document),
                                         freeDocumentRef, G_TYPE_NONE);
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

// The main frame's document, for a script meant for a document of `origin`:
// null unless the frame still shows the window object made for its latest
// document and that document's security origin is `origin` (never an opaque
// one).
DocumentRef mainDocumentOf(WebKitWebPage* page, const char* origin) {
  if (*origin == '\0' || g_strcmp0(origin, "null") == 0) {
    return nullptr;
  }
  auto* latest = static_cast<std::weak_ptr<Document>*>(g_object_get_data(G_OBJECT(page), kMainDocumentKey));
  DocumentRef document = latest != nullptr ? latest->lock() : nullptr;
  if (!document || currentWindow(document->frame) != document->window || originOf(*document) != origin) {
    return nullptr;
  }
  return document;
}

// Messages from the UI process: a script for the application's document in
// the main frame, "(ss)" with the script and the origin it is meant for.
// "nativebridge-deliver" wants no reply; "nativebridge-evaluate" is answered
// "(bss)": whether it ran, the JSON text of its value (empty for undefined or
// a value without JSON form), and why it did not run.
gboolean messageReceived(WebKitWebPage* page, WebKitUserMessage* message, gpointer /*data*/) {
  const char* name = webkit_user_message_get_name(message);
  const bool wantsReply = g_strcmp0(name, kEvaluateName) == 0;
  if (!wantsReply && g_strcmp0(name, kDeliverName) != 0) {
    return FALSE;
  }
  const auto reply = [message, wantsReply](bool ran, const char* json, const char* problem) {
    if (wantsReply) {
      webkit_user_message_send_reply(message,
                                     webkit_user_message_new(kEvaluateName, g_variant_new("(bss)", ran, json, problem)));
    }
  };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    reply(false, "", "malformed request");
    return TRUE;
  }
  const char* script = nullptr;
  const char* origin = nullptr;
  g_variant_get(parameters, "(&s&s)", &script, &origin);
  const DocumentRef document = mainDocumentOf(page, origin);
  if (!document) {
    reply(false, "", "the page shows no document of the application");
    return TRUE;
  }
  g_autoptr(JSCContext) context =
      webkit_frame_get_js_context_for_script_world(document->frame, webkit_script_world_get_default());
  if (context == nullptr) {
    reply(false, "", "the page shows no document of the application");
    return TRUE;
  }
  g_autoptr(JSCValue) result = jsc_context_evaluate(context, script, -1);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_autofree char* text = jsc_exception_to_string(exception);  // "Name: message"
    const std::string problem = text != nullptr ? text : "the script failed";
    jsc_context_clear_exception(context);
    reply(false, "", problem.c_str());
    return TRUE;
  }
  g_autofree char* json = nullptr;
  if (wantsReply && result != nullptr && !jsc_value_is_undefined(result)) {
    json = jsc_value_to_json(result, 0);  // none for a function or a symbol
    if (jsc_context_get_exception(context) != nullptr) {
      jsc_context_clear_exception(context);
    }
  }
  reply(true, json != nullptr ? json : "", "");
  return TRUE;
}

void pageCreated(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
  if (gUserAgent != nullptr) {
    g_signal_connect(page, "send-request", G_CALLBACK(sendRequest), nullptr);
  }
  g_signal_connect(page, "user-message-received", G_CALLBACK(messageReceived), nullptr);
}

// `window.webkit.messageHandlers.nativebridge`, made of our own objects.
// WebKit defines `window.webkit` only for script message handlers registered
// in the UI process; should it exist, it is extended, never replaced.
constexpr const char* kDefineHandlerScript = R"JS((function (postMessage) {
  'use strict';
  function own(target, name, value) {
    Object.defineProperty(target, name, { value: value, enumerable: true });
  }
  var handler = {};
  own(handler, 'postMessage', postMessage);
  var ns = window.webkit;
  if (ns === undefined || ns === null) {
    ns = {};
    Object.defineProperty(window, 'webkit', { value: ns });
  }
  var handlers = ns.messageHandlers;
  if (handlers === undefined || handlers === null) {
    handlers = {};
    own(ns, 'messageHandlers', handlers);
  }
  if (!('nativebridge' in handlers)) { own(handlers, 'nativebridge', handler); }
}))JS";

void defineMessageHandler(JSCContext* context, const DocumentRef& document) {
  g_autoptr(JSCValue) define = jsc_context_evaluate(context, kDefineHandlerScript, -1);
  if (define == nullptr || !jsc_value_is_function(define)) {
    jsc_context_clear_exception(context);
    return;
  }
  g_autoptr(JSCValue) postMessage = newPostFunction(context, "postMessage", document);
  g_autoptr(JSCValue) result = jsc_value_function_call(define, JSC_TYPE_VALUE, postMessage, G_TYPE_NONE);
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
  }
}

void forgetDocument(gpointer data) { delete static_cast<std::weak_ptr<Document>*>(data); }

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
  const char* uri = webkit_frame_get_uri(frame);  // null before content has begun loading
  const JSGlobalContextRef window = currentWindow(frame);

  auto* latest = static_cast<std::weak_ptr<Document>*>(g_object_get_data(G_OBJECT(frame), kFrameDocumentKey));
  if (latest != nullptr) {
    if (DocumentRef document = latest->lock(); document && document->window == window) {
      // The same window object with a new document: WebKit carries a frame's
      // first window object over to the next document when that one has the
      // same origin. Its functions, which the page cannot replace, speak for
      // the new document now.
      document->uri = uri != nullptr ? uri : "";
      document->origin = originIn(context);
      return;
    }
  }

  auto document = std::make_shared<Document>(page, frame);
  document->window = window;
  document->uri = uri != nullptr ? uri : "";
  document->origin = originIn(context);
  document->mainFrame = webkit_frame_is_main_frame(frame);
  g_object_set_data_full(G_OBJECT(frame), kFrameDocumentKey, new std::weak_ptr<Document>(document), forgetDocument);
  if (document->mainFrame) {
    g_object_set_data_full(G_OBJECT(page), kMainDocumentKey, new std::weak_ptr<Document>(document), forgetDocument);
  }

  g_autoptr(JSCValue) function = newPostFunction(context, kFunctionName, document);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  // Neither writable nor configurable: a script of the page cannot put its
  // own function in the place the bridge script calls.
  jsc_value_object_define_property_data(global, kFunctionName, JSC_VALUE_PROPERTY_ENUMERABLE, function);
  defineMessageHandler(context, document);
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
  }
  gOriginWorld = webkit_script_world_new_with_name("veltrix-origin");
  g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
