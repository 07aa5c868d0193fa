#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/endpoint.h"
#include "server/local_server.h"
#include "appcore/managed_server.h"

namespace veltrix {

class AppPicker;
struct ProcessServices;

using EndPointFactory = std::function<std::shared_ptr<IEndPoint>()>;

// Builds LocalServer instances for the shell: each with the options that
// `options` gives at that moment (their executor is required) and a fresh
// instance of every endpoint, in the order of `endPoints`. Starts and stops
// run on the server's executor.
class LocalServerBuilder : public ServerBuilder {
 public:
  LocalServerBuilder(std::function<LocalServer::Options()> options, std::vector<EndPointFactory> endPoints);
  std::unique_ptr<ManagedServer> build(std::int64_t port) override;

 private:
  std::function<LocalServer::Options()> options_;
  std::vector<EndPointFactory> endPoints_;
};

// The LocalServer behind a ManagedServer.
class ManagedLocalServer : public ManagedServer {
 public:
  // Starts and stops run on `executor`, the server's.
  ManagedLocalServer(std::shared_ptr<LocalServer> server, boost::asio::any_io_executor executor);
  ~ManagedLocalServer() override;

  std::int64_t port() const override { return server_->port(); }
  std::optional<std::string> email() const override { return server_->email(); }
  void setEmail(std::optional<std::string> email) override { server_->setEmail(std::move(email)); }
  void setOrigin(const std::string& origin) override { server_->setOrigin(origin); }
  void setSignedIn(bool signedIn) override { server_->setSignedIn(signedIn); }
  bool isRunning() const override { return server_->isRunning(); }
  // Starts and stops are queued and run one after the other on the event
  // loop, each awaited before the next.
  void start(std::function<void()> done) override;
  void stop(std::function<void()> done) override;

  const std::shared_ptr<LocalServer>& server() const { return server_; }

 private:
  struct Operations;

  std::shared_ptr<LocalServer> server_;
  std::shared_ptr<Operations> operations_;
};

// The endpoints of the server, in registration order: open in application,
// shell, app, navigate, notifications, clipboard, file type, scan run, scan
// status, settings refresh, each over the process's `services`. The open
// endpoint offers `picker` (none: no picker); file types come with icons of
// the display's theme.
std::vector<EndPointFactory> productEndPoints(std::shared_ptr<ProcessServices> services,
                                              std::shared_ptr<AppPicker> picker);

}  // namespace veltrix
