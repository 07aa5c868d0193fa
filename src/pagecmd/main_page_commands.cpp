/*
 * Turns the commands a web page sends into calls on the window, the app bridge, the settings and
 * the drag and event parts, and sends the answers back. dispatch() looks the name up in the table
 * chosen by parts_.table, wraps the reply path and the callback id in an Answer, and calls the
 * matching handler. A handler either answers before it returns or moves the Answer into a callback
 * that answers when the operation ends. Absent arguments and unset optional parts lead to a
 * default or a skipped step, still followed by an answer.
 */
#include "pagecmd/main_page_commands.h"

#include <algorithm>
#include <iterator>

#include "foundation/log.h"
#include "pagecmd/native_window_bridge.h"
#include "pagecmd/page_app.h"
#include "pagecmd/page_arguments.h"
#include "pagecmd/page_services.h"
#include "pagecmd/web_console.h"
#include "appcore/user_settings.h"

namespace veltrix {

namespace Args = PageArguments;
using nlohmann::json;

MainPageCommands::MainPageCommands(Parts parts) : parts_(std::move(parts)) {}

// Built on the first call and shared by all instances, which works because the entries hold member
// pointers and no object. previewTable() picks from this table by name, so a command added here
// stays unknown to the preview page until kTaken names it too.
const std::vector<MainPageCommands::Entry>& MainPageCommands::table() {
  static const std::vector<Entry> entries = {
      {"isMaximized", &MainPageCommands::isMaximized},
      {"maximize", &MainPageCommands::maximize},
      {"restore", &MainPageCommands::restore},
      {"minimize", &MainPageCommands::minimize},
      {"close", &MainPageCommands::hide},  // closing only hides the window
      {"show", &MainPageCommands::show},
      {"hide", &MainPageCommands::hide},
      {"moveTo", &MainPageCommands::moveTo},
      {"resizeTo", &MainPageCommands::resizeTo},
      {"beginMove", &MainPageCommands::beginMove},
      {"setAlwaysOnTop", &MainPageCommands::setAlwaysOnTop},
      {"isAlwaysOnTop", &MainPageCommands::isAlwaysOnTop},
      {"toggleFullscreen", &MainPageCommands::toggleFullscreen},
      {"setTitleBarHeight", &MainPageCommands::setTitleBarHeight},
      {"setLanguage", &MainPageCommands::setLanguage},
      {"startIpcServer", &MainPageCommands::startIpcServer},
      {"setLoginStatus", &MainPageCommands::setLoginStatus},
      {"writeFile", &MainPageCommands::writeFile},
      {"notifyDownloadProgress", &MainPageCommands::notifyDownloadProgress},
      {"getOpenFileName", &MainPageCommands::getOpenFileName},
      {"clearAuthCookies", &MainPageCommands::clearAuthCookies},
      {"acquireToken", &MainPageCommands::acquireToken},
      {"acquireTokenSilent", &MainPageCommands::acquireTokenSilent},
      {"signOut", &MainPageCommands::signOut},
      {"getPendingUpdateVersion", &MainPageCommands::getPendingUpdateVersion},
      {"applyUpdate", &MainPageCommands::applyUpdate},
      {"startDrag", &MainPageCommands::startDrag},
      {"openPreview", &MainPageCommands::openPreview},
      {"closePreview", &MainPageCommands::closePreview},
      {"previewToChild", &MainPageCommands::previewToChild},
      {"previewToParent", &MainPageCommands::previewToParent},
      {"scanEvent", &MainPageCommands::scanEvent},
      {"dropValidity", &MainPageCommands::dropValidity},
      {"webConsole", &MainPageCommands::webConsole},
  };
  return entries;
}

const std::vector<MainPageCommands::Entry>& MainPageCommands::previewTable() {
  // The main table's commands that the preview page takes, ...
  static constexpr std::string_view kTaken[] = {
      "isMaximized",      "maximize",     "restore",           "minimize",        "close",
      "beginMove",        "moveTo",       "resizeTo",          "setAlwaysOnTop",  "isAlwaysOnTop",
      "previewToParent",  "openPreview",  "closePreview",      "previewToChild",  "setLanguage",
      "startIpcServer",   "setLoginStatus", "writeFile",       "notifyDownloadProgress",
      "getOpenFileName",  "clearAuthCookies", "acquireToken",  "acquireTokenSilent", "signOut",
  };
  // ... and those of them that act otherwise there: on the preview window,
  // or not at all for the relay's own.
  static const Entry kOwnSteps[] = {
      {"close", &MainPageCommands::closeWindow},
      {"resizeTo", &MainPageCommands::resizeKeepingUnset},
      {"setAlwaysOnTop", &MainPageCommands::keepAbove},
      {"openPreview", &MainPageCommands::nothing},
      {"closePreview", &MainPageCommands::nothing},
      {"previewToChild", &MainPageCommands::nothing},
  };
  // The lambda runs once, on first use. It walks the main table, so the entries keep that table's
  // order and not the order of kTaken, and a name in kTaken without an entry in the main table
  // adds nothing.
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> taken;
    for (const Entry& entry : table()) {
      if (std::find(std::begin(kTaken), std::end(kTaken), entry.name) == std::end(kTaken)) continue;
      Entry chosen = entry;
      for (const Entry& own : kOwnSteps) {
        // Just the handler is swapped: "close" keeps its name but runs closeWindow() here, where
        // the main table runs hide().
        if (own.name == entry.name) chosen.handler = own.handler;
      }
      taken.push_back(chosen);
    }
    return taken;
  }();
  return entries;
}

const std::vector<MainPageCommands::Entry>& MainPageCommands::tableFor(PageTable which) {
  return which == PageTable::preview ? previewTable() : table();
}

// The views point at string literals in the tables, so they stay valid after the returned vector
// is gone.
std::vector<std::string_view> MainPageCommands::commandNames(PageTable which) {
  std::vector<std::string_view> names;
  for (const Entry& entry : tableFor(which)) {
    names.push_back(entry.name);
  }
  return names;
}

void MainPageCommands::dispatch(PageCommand command) {
  // The lambda owns a copy of the reply function and the callback id and refers to neither this
  // object nor the command, so a handler may keep it and call it after dispatch() has returned.
  Answer answer = [reply = parts_.reply, id = std::move(command.callbackId)](json result,
                                                                            std::optional<std::string> error) {
    // Without a callback id the handler still does its work; its answer is simply dropped.
    if (id && reply) {
      // An error replaces the result with null, so the page does not get both.
      reply(*id, error ? json(nullptr) : result, error);
    }
  };
  for (const Entry& entry : tableFor(parts_.table)) {
    if (entry.name == command.command) {
      (this->*entry.handler)(command.args, std::move(answer));
      // The Answer has been moved into the handler by now, so it must not be used again for the
      // unknown-command reply below.
      return;
    }
  }
  // Names are compared exactly, including case. On the preview page a command of the main table
  // alone, such as "show", ends up here as well.
  answer(nullptr, "Unknown command: " + command.command);
}

// --- Window commands.

void MainPageCommands::isMaximized(const json&, Answer answer) { answer(parts_.window->isMaximized(), std::nullopt); }

// The null answer means that the request was passed on, not that the window changed: the bridge
// skips the call when there is no window or it is maximized already. The plain window actions
// below answer in the same way.
void MainPageCommands::maximize(const json&, Answer answer) {
  parts_.window->maximize();
  answer(nullptr, std::nullopt);
}

void MainPageCommands::restore(const json&, Answer answer) {
  parts_.window->restore();
  answer(nullptr, std::nullopt);
}

void MainPageCommands::minimize(const json&, Answer answer) {
  parts_.window->minimize();
  answer(nullptr, std::nullopt);
}

// Also serves "close" in the main table. The app is held weakly, so it may be gone; locking keeps
// it alive for the call, and without it the command just answers.
void MainPageCommands::hide(const json&, Answer answer) {
  if (auto app = parts_.app.lock()) {
    app->hideMainWindow();
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::show(const json&, Answer answer) {
  if (auto app = parts_.app.lock()) {
    app->showMainWindow();
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::moveTo(const json& args, Answer answer) {
  const auto x = Args::number(args, "x");
  const auto y = Args::number(args, "y");
  // Both coordinates are needed: with "x" alone the window stays where it is, and the answer is
  // null all the same.
  if (x && y) {
    parts_.window->moveTo(*x, *y);
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::resizeTo(const json& args, Answer answer) {
  const auto width = Args::number(args, "width");
  const auto height = Args::number(args, "height");
  if (width && height) {
    parts_.window->resizeTo(*width, *height);
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::beginMove(const json&, Answer answer) {
  parts_.window->beginMove();
  answer(nullptr, std::nullopt);
}

void MainPageCommands::setAlwaysOnTop(const json& args, Answer answer) {
  if (const auto onTop = Args::boolean(args, "onTop")) {
    parts_.window->setAlwaysOnTop(*onTop);
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::isAlwaysOnTop(const json&, Answer answer) {
  answer(parts_.window->isAlwaysOnTop(), std::nullopt);
}

void MainPageCommands::toggleFullscreen(const json&, Answer answer) {
  parts_.window->toggleFullscreen();
  answer(nullptr, std::nullopt);
}

void MainPageCommands::setTitleBarHeight(const json& args, Answer answer) {
  // A missing height becomes 0 through the last argument, and the bridge then sets the title bar
  // to 0. Limits are applied there, not here.
  parts_.window->setTitleBarHeight(Args::numberOrBoolean(args, "height", 0));
  answer(nullptr, std::nullopt);
}

// --- Application, server and settings.

void MainPageCommands::setLanguage(const json& args, Answer answer) {
  // The text is stored as it comes and saved at once. Without one, the stored language stays and
  // nothing is written.
  if (auto lang = Args::text(args, "lang")) {
    parts_.settings.values().language = std::move(*lang);
    parts_.settings.save();
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::startIpcServer(const json& args, Answer answer) {
  auto app = parts_.app.lock();
  // Without the app there is nothing to start the server, so the page gets 0 in place of a port.
  if (!app) {
    answer(0, std::nullopt);
    return;
  }
  // The answer moves into the callback and goes out with the port the app reports, so this command
  // may still be open after the method returns.
  app->startWebServer(Args::text(args, "email"), Args::port(args, "port"),
                      [answer = std::move(answer)](std::int64_t port) { answer(port, std::nullopt); });
}

void MainPageCommands::setLoginStatus(const json& args, Answer answer) {
  // The status must be given as a boolean for anything to happen, while the email is optional and
  // is passed on even when absent.
  if (const auto signedIn = Args::boolean(args, "signedIn")) {
    parts_.appBridge->setLoginStatus(*signedIn, Args::text(args, "email"));
  }
  answer(nullptr, std::nullopt);
}

// --- Files.

void MainPageCommands::writeFile(const json& args, Answer answer) {
  const std::string path = Args::text(args, "path", "");
  // A missing path and an empty one look the same here; both answer false without reaching the
  // bridge.
  if (path.empty()) {
    answer(false, std::nullopt);
    return;
  }
  const std::string content = Args::text(args, "content", "");
  parts_.appBridge->writeFile(path, content, [answer = std::move(answer)](bool written) { answer(written, std::nullopt); });
}

void MainPageCommands::notifyDownloadProgress(const json& args, Answer answer) {
  // The outcome of a final status reaches the page as a chunk's does: false
  // when the save ended without its file (a refused chunk among them).
  parts_.appBridge->notifyDownloadProgress(Args::text(args, "filename", ""), Args::text(args, "progress", ""),
                                           [answer = std::move(answer)](std::optional<bool> outcome) {
                                             // No outcome becomes null, so the page can tell it
                                             // from false, which stands for a save that failed.
                                             answer(outcome ? json(*outcome) : json(nullptr), std::nullopt);
                                           });
}

void MainPageCommands::getOpenFileName(const json& args, Answer answer) {
  parts_.appBridge->getOpenFileName(Args::text(args, "filename", ""),
                                    [answer = std::move(answer)](std::string path) { answer(path, std::nullopt); });
}

void MainPageCommands::clearAuthCookies(const json&, Answer answer) {
  // The bridge's callback carries no value, so the page learns that the purge has ended but not
  // what it removed.
  parts_.appBridge->clearAuthCookies([answer = std::move(answer)] { answer(nullptr, std::nullopt); });
}

// --- Sign-in.

void MainPageCommands::acquireToken(const json& args, Answer answer) { authenticate("acquireToken", args, answer); }

void MainPageCommands::acquireTokenSilent(const json& args, Answer answer) {
  authenticate("acquireTokenSilent", args, answer);
}

void MainPageCommands::signOut(const json& args, Answer answer) { authenticate("signOut", args, answer); }

// Shared by the three sign-in commands, with the name telling the bridge which one is meant. The
// lambda copies the name because it may run later, when the caller's temporary string no longer
// exists.
void MainPageCommands::authenticate(const std::string& command, const json& args, Answer answer) {
  parts_.appBridge->authenticate(
      command, args, [command, answer = std::move(answer)](std::string result, std::exception_ptr failure) {
        // A null exception pointer means success; the result text is used in that case alone.
        if (!failure) {
          answer(result, std::nullopt);
          return;
        }
        std::string error;
        // An exception_ptr can be examined only by rethrowing it. A BridgeError's text goes to the
        // page unchanged, while other exceptions get the command name in front: "timed out" from
        // signOut becomes "[signOut] timed out".
        try {
          std::rethrow_exception(failure);
        } catch (const BridgeError& bridgeError) {
          error = bridgeError.text();
        } catch (const std::exception& other) {
          error = "[" + command + "] " + other.what();
        } catch (...) {
          error = "[" + command + "] unknown error";
        }
        answer(nullptr, error);
      });
}

// --- Updates.

void MainPageCommands::getPendingUpdateVersion(const json&, Answer answer) {
  answer(parts_.appBridge->getPendingUpdateVersion(), std::nullopt);
}

void MainPageCommands::applyUpdate(const json&, Answer answer) {
  parts_.appBridge->applyUpdate();
  answer(nullptr, std::nullopt);
}

// --- Drag-out.

void MainPageCommands::startDrag(const json& args, Answer answer) {
  // With no drag part the page is told at once that the drag had the effect "none", so it is not
  // left waiting for an end that would not come.
  if (parts_.dragOut == nullptr) {
    answer("none", std::nullopt);
    return;
  }
  // The host is asked for at the moment of the drag and not stored, so it reflects the page's
  // state at that time; without a provider a default DragHost is used.
  parts_.dragOut->startDrag(Args::text(args, "payload", ""), parts_.dragHost ? parts_.dragHost() : DragHost{},
                            [answer = std::move(answer)](std::string effect) { answer(effect, std::nullopt); });
}

void MainPageCommands::dropValidity(const json& args, Answer answer) {
  if (parts_.dragOut != nullptr) {
    // A missing or mistyped "valid" counts as false, so a drop is marked valid only when the page
    // says so explicitly.
    parts_.dragOut->setDropValid(Args::boolean(args, "valid").value_or(false));
  }
  answer(nullptr, std::nullopt);
}

// --- Preview relay.

void MainPageCommands::openPreview(const json&, Answer answer) {
  parts_.appBridge->openPreview();
  answer(nullptr, std::nullopt);
}

void MainPageCommands::closePreview(const json&, Answer answer) {
  parts_.appBridge->closePreview();
  answer(nullptr, std::nullopt);
}

void MainPageCommands::previewToChild(const json& args, Answer answer) {
  // The payload is relayed without being read here, and a missing one is sent as an empty text,
  // not skipped.
  parts_.appBridge->previewToChild(Args::text(args, "payload", ""));
  answer(nullptr, std::nullopt);
}

void MainPageCommands::previewToParent(const json& args, Answer answer) {
  parts_.appBridge->previewToParent(Args::text(args, "payload", ""));
  answer(nullptr, std::nullopt);
}

// --- The preview page's own.

void MainPageCommands::closeWindow(const json&, Answer answer) {
  // The callback may be unset, in which case the command does nothing but answer.
  if (parts_.closeWindow) {
    parts_.closeWindow();
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::resizeKeepingUnset(const json& args, Answer answer) {
  const auto width = Args::number(args, "width");
  const auto height = Args::number(args, "height");
  // An absent axis is not the same as 0: width 0 with height 600 keeps the current width, but
  // height 600 alone changes nothing.
  if (width && height) {
    parts_.window->resizeKeepingUnset(*width, *height);
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::keepAbove(const json& args, Answer answer) {
  if (const auto onTop = Args::boolean(args, "onTop")) {
    parts_.window->keepAbove(*onTop);
  }
  answer(nullptr, std::nullopt);
}

// Answers with null so that a page waiting on its callback id gets a normal completion and not the
// "Unknown command" error.
void MainPageCommands::nothing(const json&, Answer answer) { answer(nullptr, std::nullopt); }

// --- Events and the console.

void MainPageCommands::scanEvent(const json& args, Answer answer) {
  const auto type = Args::text(args, "type");
  // An event needs a non-empty type and a channel to go to; otherwise it is dropped, and the page
  // still gets its null answer.
  if (type && !type->empty() && parts_.events != nullptr) {
    const auto payload = args.find("payload");
    // The payload goes on as whatever JSON value it is, with null standing in for a missing one.
    parts_.events->emit(*type, payload != args.end() ? *payload : json(nullptr));
  }
  answer(nullptr, std::nullopt);
}

void MainPageCommands::webConsole(const json& args, Answer answer) {
  // No line comes back when the message is not to be logged; otherwise the pair holds the level
  // and the text.
  if (const auto line = webConsoleLogLine(Args::text(args, "message", ""), Args::text(args, "level"))) {
    Log().log(line->first, /*web=*/false, line->second);
  }
  answer(nullptr, std::nullopt);
}

}  // namespace veltrix
