#include "shell/update_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "foundation/app_config.h"
#include "foundation/globals.h"
#include "foundation/process_identity.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/thread_name.h"
#include "net/http_client.h"
#include "release/tree_files.h"
#include "shell/single_instance.h"
#include "updater/update_installer.h"
#include "updater/update_service.h"
#include "updater/update_signature.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

// Longer than the page's own 30-second script watchdog, so that its answer
// (or its none) normally decides.
constexpr auto kPageAnswerLimit = std::chrono::seconds(40);

class UpdateHooks : public Updater {
 public:
  explicit UpdateHooks(std::shared_ptr<updater::UpdateService> service) : service_(std::move(service)) {}
  void scheduleCheck(double seconds) override { service_->scheduleCheck(seconds); }
  UpdateCommands* commands() override { return service_.get(); }

 private:
  std::shared_ptr<updater::UpdateService> service_;
};

void runAfter(double seconds, std::function<void()> work) {
  postToMainAfter(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)), std::move(work));
}

// The page is asked on the main thread; the check's thread waits for it.
std::function<std::optional<std::string>()> blockingQuery(
    std::function<void(std::function<void(std::optional<std::string>)>)> query) {
  if (!query) return {};
  return [query = std::move(query)]() -> std::optional<std::string> {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto once = std::make_shared<std::once_flag>();
    auto future = answer->get_future();
    postToMain([query, answer, once] {
      query([answer, once](std::optional<std::string> text) {
        std::call_once(*once, [&] { answer->set_value(std::move(text)); });
      });
    });
    if (future.wait_for(kPageAnswerLimit) != std::future_status::ready) return std::nullopt;
    return future.get();
  };
}

}  // namespace

std::unique_ptr<Updater> makeUpdateHooks(
    net::HttpClient& http, const AppConfig& config, const ProcessIdentity& identity, const SingleInstance& instance,
    std::function<void(const std::string& version)> onUpdateAvailable,
    std::function<void(std::function<void(std::optional<std::string>)>)> queryProvisionedUrl) {
  updater::UpdateService::Options options;
  options.http = &http;
  options.downloadRoot = identity.largeTempLookup();
  options.configuredUrl = config.updateUrl;
  options.currentVersion = Globals::appVersion();
  options.feedFileName = Globals::updateFeedFileName();
  options.architecture = std::string(Globals::feedArchitecture());
  options.publicKeyPem = updater::builtInUpdateKey();
  options.schedule = runAfter;
  options.runOffMain = [](std::function<void()> work) { startNamedThread("update-check", std::move(work)).detach(); };
  options.runOnMain = [](std::function<void()> work) { postToMain(std::move(work)); };
  const auto& tree = identity.installTree;
  if (tree && tree->isInstallation()) {
    options.installationRoot = tree->root;
    // What an update by an earlier version put aside; this program runs,
    // so it is not needed to go back. Updates now keep the previous tree
    // only inside their own work folder, for the length of their run. The
    // folder beside the tree may be shared with other users: only a folder
    // of ours goes, by descriptors, never through a link.
    startNamedThread("update-tidy", [root = tree->root] {
      const release::Fd parent(::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (parent) release::removeTreeAt(parent.get(), root.filename().string() + ".old", ::geteuid());
    }).detach();
  }
  if (tree && tree->isPackage()) {
    options.updatedByPackageManager = true;
    Log().info("Installed by the package manager, which brings its updates: update checks are off");
  }
  options.runningFrom = tree ? tree->root.string() : identity.executable.string();
  if (auto lock = instance.lockFilePath()) options.lockFile = *lock;
  if (const auto& profile = identity.profile) options.restartArguments.push_back("--profile=" + *profile);
  if (const auto folder = Log().logPath()) options.logFile = *folder / Logger::kFileName;
  options.spawnDetached = updater::spawnDetachedProcess;

  auto service = std::make_shared<updater::UpdateService>(std::move(options), std::move(onUpdateAvailable),
                                                          blockingQuery(std::move(queryProvisionedUrl)));
  return std::make_unique<UpdateHooks>(std::move(service));
}

}  // namespace veltrix
