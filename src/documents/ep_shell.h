#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/endpoint.h"

namespace veltrix {

class SaveLedger;
class ShellExecutor;

// GET /api/shell/:command?path=<path>: opens ("openfile") or reveals in the
// file manager ("showinfolder") a file that was saved here through the save
// panel, and nothing else: the path must be a completed save-as save of the
// save ledger. "openfile" refuses a program or installer, by its name or by
// its content. The answer does not tell whether the desktop managed it.
//
// Handlers run on the server's event loop; the file checks and the desktop
// calls run on the server's blocking threads.
class EPShell : public IEndPoint {
 public:
  // What the endpoint asks of the desktop. Any thread.
  struct Desktop {
    std::function<void(const std::string& path)> openFile;
    std::function<void(const std::string& path)> showInFolder;
  };

  // `ledger` must outlive the endpoint.
  EPShell(const SaveLedger& ledger, Desktop desktop) : ledger_(ledger), desktop_(std::move(desktop)) {}

  // The desktop of `shell`, which must outlive the endpoint.
  static Desktop desktopOf(const ShellExecutor& shell);

  EndPointType type() const override { return EndPointType::get; }
  std::string endPoint() const override { return "/api/shell/:command"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;

 private:
  const SaveLedger& ledger_;
  Desktop desktop_;
};

}  // namespace veltrix
