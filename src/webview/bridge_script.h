#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrix {

// A page script (webview/page_script_texts.h) with each mark "@@NAME@@" whose
// name `values` holds replaced by its value, which must already be script
// text (a literal, a number). Marks of other names stay as they are; what a
// value brings in is never taken for a mark. A pure function.
using ScriptValue = std::pair<std::string_view, std::string>;
std::string fillPageScript(std::string_view text, std::initializer_list<ScriptValue> values);

// The page side of the bridge, injected at document start into every frame
// of the application's web views. It defines window.nativeapp,
// window.nativewindow, the answer and delivery entry points
// (__nativeBridgeCallback, __deliverWebMessage, __deliverWebMessageObject,
// __nativePostMessage) and the window.chrome.webview surface. Messages leave
// through __nativebridgePost, the function our web-process extension defines
// in every frame.
//
// `version` is the application version the page reads; `brokerSupported`
// whether the native sign-in broker is on; `dragOutSupported` whether files
// can be dragged out of the page. A pure function.
std::string bridgeInitScript(std::string_view version, bool brokerSupported, bool dragOutSupported);

// The main window's close, minimise and maximise buttons, drawn by the page
// itself in the top frame's document (the window has no title bar of its
// own): a closed shadow root fixed to the top-left corner, above the page's
// own title area, which keeps dragging and double-clicks everywhere else.
// Only real clicks act, through the bridge's window commands captured at
// document start. The native side places them with
// `__nativeTitleButtons(height, hidden)` (see titleButtonsPlacement); each
// document starts at `standardHeight` pixels. Each is a push button named
// (for screen readers and its tooltip) in the user's language by `names`,
// reached with Tab after the page's own controls, pressed with Enter or
// Space, and ringed while it has keyboard focus.
// Injected after bridgeInitScript, into the top frame only.
struct TitleButtonNames {
  std::string close = "Close";
  std::string minimize = "Minimise";
  std::string maximize = "Maximise";
};
std::string titleButtonsScript(int standardHeight, const TitleButtonNames& names = {});

// The call that places the buttons in a title area `height` pixels tall, or
// hides them (full screen).
std::string titleButtonsPlacement(int height, bool hidden);

// A script that forwards the page's console output for the given methods
// ("log", "info", "warn", "error", "debug") as "webConsole" messages, then
// calls the original method. Level names are written as string literals.
std::string consoleCaptureScript(const std::vector<std::string>& levels);

// One page command as the page posted it, split and folded: "command" must be
// text; "args" counts when it is an object; "callbackId" when it is text;
// every other top-level key joins the arguments unless "args" holds it.
struct PageCommand {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> callbackId;
};

// None for a body that is not an object or whose command is not text.
std::optional<PageCommand> parsePageCommand(const nlohmann::json& body);

// A message's JSON text as the page posted it, read into an object; none when
// it is not a JSON object or nests deeper than any command's arguments do (a
// message is copied and written out again by code that recurses once per
// level).
std::optional<nlohmann::json> readPageMessage(std::string_view text);

}  // namespace veltrix
