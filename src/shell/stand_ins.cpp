#include "shell/stand_ins.h"

#include <atomic>

#include "foundation/log.h"

namespace veltrix {
namespace {

class StandInServer : public ManagedServer {
 public:
  explicit StandInServer(std::int64_t port) : port_(port) {}
  std::int64_t port() const override { return port_; }
  std::optional<std::string> email() const override { return email_; }
  void setEmail(std::optional<std::string> email) override { email_ = std::move(email); }
  void setOrigin(const std::string& origin) override { origin_ = origin; }
  bool isRunning() const override { return running_; }
  void start(std::function<void()> done) override {
    Log().info("Starting local server on port " + std::to_string(port_) + " with origin " + origin_);
    running_ = true;
    done();
  }
  void stop(std::function<void()> done) override {
    if (running_) Log().info("Stopping local server (notifying 0 connected client(s))");
    running_ = false;
    done();
  }

 private:
  std::int64_t port_;
  std::optional<std::string> email_;
  std::string origin_ = "https://localhost:3000";
  std::atomic<bool> running_ = false;
};

class StandInServerBuilder : public ServerBuilder {
 public:
  std::unique_ptr<ManagedServer> build(std::int64_t port) override { return std::make_unique<StandInServer>(port); }
};

class StandInUpdater : public Updater {
 public:
  void scheduleCheck(double seconds) override { nextCheckAfter_ = seconds; }

 private:
  double nextCheckAfter_ = 0;
};

}  // namespace

std::unique_ptr<ServerBuilder> makeStandInServerBuilder() { return std::make_unique<StandInServerBuilder>(); }

std::unique_ptr<Updater> makeStandInUpdater() { return std::make_unique<StandInUpdater>(); }

}  // namespace veltrix
