#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pagecmd/page_services.h"
#include "release/release_archive.h"

namespace veltrix::net {
class HttpClient;
}

namespace veltrix::updater {

// The verified download waiting to be installed.
struct PendingUpdate {
  std::string version;                // the manifest's latestVersion
  std::filesystem::path archivePath;  // the verified release archive
  std::string sha256;                 // the manifest's sha256, as given
};

// What resolving the feed answers.
struct UpdatePolicy {
  enum class Kind { baseUrl, notKnownYet, disabled };
  Kind kind = Kind::notKnownYet;
  std::string baseUrl;
};

// Thrown by check() while the page cannot yet say which feed applies.
struct UpdateCheckDeferred : std::exception {
  const char* what() const noexcept override { return "the page cannot say yet which feed applies"; }
};

// Thrown by check() for a failed transfer, a bad manifest or a file error;
// safeCheck() logs it.
struct UpdateCheckError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Keeps the application current from its release feed: a chain of checks (15
// s after launch, then daily; while the page cannot say which feed applies,
// again after 30 s, then after twice the last wait, at most half an hour),
// each fetching the feed's manifest, downloading a newer release
// archive from the manifest's own host, verifying its SHA-256 and its
// Ed25519 signature, and offering it; applyUpdate() hands it to the detached
// update helper (release/update_helper.h).
//
// Threads: create it, scheduleCheck() and applyUpdate() on the main thread.
// Each check runs on a thread of its own (network, files, hashing), which
// holds the service until it ends; onUpdateAvailable is called there, never
// under the lock. pendingVersion() may be called from any thread.
class UpdateService : public UpdateCommands, public std::enable_shared_from_this<UpdateService> {
 public:
  struct Options {
    net::HttpClient* http = nullptr;
    // The folder under which "quorvale-update/<source key>/" is made; none
    // when it cannot be used.
    std::function<std::optional<std::filesystem::path>()> downloadRoot;
    // The configured feed (taken unchanged when the page provisions none).
    std::string configuredUrl;
    std::string currentVersion;
    // "latest-linux-<arch>.json" and the architecture in the feed's words.
    std::string feedFileName;
    std::string architecture;
    // PEM of the release key's public half; empty refuses every update.
    std::string publicKeyPem;
    // http feeds and downloads: only for test servers.
    bool allowHttp = false;
    std::optional<std::filesystem::path> extraCaFile;
    std::uint64_t maxDownloadBytes = release::kMaxArchiveBytes;
    // Runs `work` on the main thread after `seconds`.
    std::function<void(double seconds, std::function<void()> work)> schedule;
    // Runs `work` off the main thread / on the main thread (posted).
    std::function<void(std::function<void()> work)> runOffMain;
    std::function<void(std::function<void()> work)> runOnMain;
    // What applyUpdate() needs of the running program: the installation's
    // root (none when not running from one; its update helper is started),
    // the path reported otherwise, the single-instance lock file and the
    // arguments for the restarted program.
    std::optional<std::filesystem::path> installationRoot;
    std::string runningFrom;
    // The program tree belongs to the package manager, which updates it:
    // every check takes the switched-off road without asking the page, and
    // applyUpdate() refuses as for a program outside an installation.
    bool updatedByPackageManager = false;
    std::filesystem::path lockFile;
    std::vector<std::string> restartArguments;
    // The log file the update helper writes its refusals to; empty:
    // nowhere.
    std::filesystem::path logFile;
    // Starts argv detached, without waiting; false and `error` when it could
    // not be started.
    std::function<bool(const std::vector<std::string>& argv, std::string* error)> spawnDetached;
  };

  // `queryProvisionedUrl` is called on the check's thread and may block
  // (the page is asked on the main thread): the page's feed, "" for the
  // configured one, none while the page cannot say.
  UpdateService(Options options, std::function<void(const std::string&)> onUpdateAvailable,
                std::function<std::optional<std::string>()> queryProvisionedUrl);

  // Arms the next check after `seconds`. Main thread.
  void scheduleCheck(double seconds);
  // One check; the seconds until the next one. Never throws. Blocks: off the
  // main thread only.
  double safeCheck();
  // One whole check; throws UpdateCheckDeferred or UpdateCheckError.
  void check();
  UpdatePolicy resolveBaseUrl();
  // Switches updating off and withdraws a pending update.
  void disableUpdating();

  std::optional<PendingUpdate> pendingUpdate() const;
  bool isDisabled() const;

  // UpdateCommands.
  std::string pendingVersion() override;
  void applyUpdate(std::function<void(ApplyResult)> done) override;

 private:
  void download(const std::string& url, const std::filesystem::path& destination, std::uint64_t maxBytes);
  void refuseOutsideInstallation(const std::function<void(ApplyResult)>& done);
  void finishApply(const PendingUpdate& pending, bool verified, const std::function<void(ApplyResult)>& done);

  Options options_;
  std::function<void(const std::string&)> onUpdateAvailable_;
  std::function<std::optional<std::string>()> queryProvisionedUrl_;

  // The wait after the next check the page cannot answer; 0 for the first
  // one. The chain of checks only (one check at a time).
  double nextDeferral_ = 0;

  mutable std::mutex pendingLock_;  // guards the three below; held only around their access
  bool disabled_ = false;
  bool loggedDisabled_ = false;
  std::optional<PendingUpdate> pending_;
};

}  // namespace veltrix::updater
