#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagecmd/app_bridge.h"
#include "webview/page_command_dispatcher.h"

typedef struct _WebKitWebView WebKitWebView;

namespace veltrix {

class DragOut;
struct DragHost;
class EventChannel;
class NativeWindowBridge;
class PageApp;

// Which page's table: the main page's, or the preview page's. The preview's
// lacks ten commands of the main table ("show", "hide", "toggleFullscreen",
// "setTitleBarHeight", "getPendingUpdateVersion", "applyUpdate", "startDrag",
// "dropValidity", "scanEvent", "webConsole"), which answer as unknown there;
// its window commands act on the preview window, where "close" closes it,
// "resizeTo" keeps the current size on an axis given as 0 or less and
// "setAlwaysOnTop" stores no setting; and the relay's own "openPreview",
// "closePreview" and "previewToChild" do nothing.
enum class PageTable { main, preview };

// The command table of the main page. Each command reads its arguments (a
// missing or mistyped one is absent: the command takes its default or does
// nothing), runs the operation of the part that owns it and, when the page
// sent a callback id, answers with a result or an error text. A name not in
// the table answers "Unknown command: <name>".
//
// Commands that wait (the server start, the save panel, the cookie purge,
// the sign-in commands, a drag) answer when their operation ends; meanwhile
// later commands run, so answers may come in another order than the calls.
//
// Main thread. Held in a shared_ptr by the web view host.
class MainPageCommands : public PageCommandDispatcher {
 public:
  // Sends the answer to the page: `error` set means failure (the result is
  // then null).
  using Reply = std::function<void(const std::string& callbackId, const nlohmann::json& result,
                                   const std::optional<std::string>& error)>;

  struct Parts {
    std::shared_ptr<NativeWindowBridge> window;
    std::shared_ptr<AppBridge> appBridge;
    std::weak_ptr<PageApp> app;
    PageSettings settings;
    std::shared_ptr<DragOut> dragOut;
    std::shared_ptr<EventChannel> events;
    // The page's web view, where drags start, and its message path.
    std::function<DragHost()> dragHost;
    Reply reply;
    PageTable table = PageTable::main;
    // The preview's "close": closes the preview window.
    std::function<void()> closeWindow;
  };

  explicit MainPageCommands(Parts parts);

  void dispatch(PageCommand command) override;

  // The names of the table, in matching order.
  static std::vector<std::string_view> commandNames(PageTable table = PageTable::main);

 private:
  // Answers the command once; a command without a callback id gets none.
  using Answer = std::function<void(nlohmann::json result, std::optional<std::string> error)>;
  using Handler = void (MainPageCommands::*)(const nlohmann::json& args, Answer answer);
  struct Entry {
    std::string_view name;
    Handler handler;
  };
  static const std::vector<Entry>& table();
  static const std::vector<Entry>& previewTable();
  static const std::vector<Entry>& tableFor(PageTable table);

  void isMaximized(const nlohmann::json& args, Answer answer);
  void maximize(const nlohmann::json& args, Answer answer);
  void restore(const nlohmann::json& args, Answer answer);
  void minimize(const nlohmann::json& args, Answer answer);
  void hide(const nlohmann::json& args, Answer answer);
  void show(const nlohmann::json& args, Answer answer);
  void moveTo(const nlohmann::json& args, Answer answer);
  void resizeTo(const nlohmann::json& args, Answer answer);
  void beginMove(const nlohmann::json& args, Answer answer);
  void setAlwaysOnTop(const nlohmann::json& args, Answer answer);
  void isAlwaysOnTop(const nlohmann::json& args, Answer answer);
  void toggleFullscreen(const nlohmann::json& args, Answer answer);
  void setTitleBarHeight(const nlohmann::json& args, Answer answer);
  void setLanguage(const nlohmann::json& args, Answer answer);
  void startIpcServer(const nlohmann::json& args, Answer answer);
  void setLoginStatus(const nlohmann::json& args, Answer answer);
  void writeFile(const nlohmann::json& args, Answer answer);
  void notifyDownloadProgress(const nlohmann::json& args, Answer answer);
  void getOpenFileName(const nlohmann::json& args, Answer answer);
  void clearAuthCookies(const nlohmann::json& args, Answer answer);
  void acquireToken(const nlohmann::json& args, Answer answer);
  void acquireTokenSilent(const nlohmann::json& args, Answer answer);
  void signOut(const nlohmann::json& args, Answer answer);
  void getPendingUpdateVersion(const nlohmann::json& args, Answer answer);
  void applyUpdate(const nlohmann::json& args, Answer answer);
  void startDrag(const nlohmann::json& args, Answer answer);
  void openPreview(const nlohmann::json& args, Answer answer);
  void closePreview(const nlohmann::json& args, Answer answer);
  void previewToChild(const nlohmann::json& args, Answer answer);
  void previewToParent(const nlohmann::json& args, Answer answer);
  void scanEvent(const nlohmann::json& args, Answer answer);
  void dropValidity(const nlohmann::json& args, Answer answer);
  void webConsole(const nlohmann::json& args, Answer answer);
  // The preview page's own window commands and the relay's no-ops.
  void closeWindow(const nlohmann::json& args, Answer answer);
  void resizeKeepingUnset(const nlohmann::json& args, Answer answer);
  void keepAbove(const nlohmann::json& args, Answer answer);
  void nothing(const nlohmann::json& args, Answer answer);

  void authenticate(const std::string& command, const nlohmann::json& args, Answer answer);

  Parts parts_;
};

}  // namespace veltrix
