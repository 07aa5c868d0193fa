#include "documents/ep_shell.h"

#include "documents/executable_content.h"
#include "documents/save_ledger.h"
#include "foundation/file_names.h"
#include "foundation/log.h"
#include "foundation/shell_executor.h"
#include "http/blocking_work.h"
#include "http/json_responder.h"
#include "http/router.h"

namespace veltrix {
namespace asio = boost::asio;

namespace {

// No JSON: a plain 400 without headers or body.
HttpResponse emptyBadRequest() {
  return HttpResponse(400);
}

}  // namespace

EPShell::Desktop EPShell::desktopOf(const ShellExecutor& shell) {
  return Desktop{[&shell](const std::string& path) { shell.openFile(path); },
                 [&shell](const std::string& path) { shell.showInFolder(path); }};
}

void EPShell::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  routes.get("/api/shell/:command", [ledger = &ledger_, desktop = desktop_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    const std::string command = request.parameter("command").value_or("");
    if (command.empty()) co_return emptyBadRequest();
    const auto path = request.query("path");
    if (!path) co_return emptyBadRequest();
    Log().info("Received shell command: " + command);
    if (command != "openfile" && command != "showinfolder") {
      co_return respond({{"error", "Failed to execute command: " + command}}, 400, request);
    }
    const auto saved = ledger->completedSave(*path);
    if (!saved) {
      Log().warning("Shell command " + command + " refused: not a file saved here: " + *path);
      co_return respond({{"error", "Not a saved file"}}, 403, request);
    }
    auto carryOut = [desktop, command, saved = *saved]() -> bool {
      if (command == "showinfolder") {
        desktop.showInFolder(saved);
        return true;
      }
      if (FileNames::isExecutable(saved) || holdsExecutableContent(saved)) {
        Log().warning("Shell command openfile refused: an executable type: " + saved);
        return false;
      }
      desktop.openFile(saved);
      return true;
    };
    if (!co_await runBlocking(request, std::move(carryOut))) {
      co_return respond({{"error", "File type not supported"}}, 403, request);
    }
    co_return respond({{"message", "Command executed: " + command}}, 200, request);
  });
}

}  // namespace veltrix
