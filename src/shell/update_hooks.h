#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>


namespace veltrix {

namespace net {
class HttpClient;
}
class AppConfig;
struct ProcessIdentity;
class SingleInstance;
class UpdateCommands;

// The updater. Main thread.
class Updater {
 public:
  virtual ~Updater() = default;
  // Schedules the next update check after `seconds`; later checks are the
  // updater's own.
  virtual void scheduleCheck(double seconds) = 0;
  // The same updater as the page's update commands use it; null when it
  // cannot install anything.
  virtual UpdateCommands* commands() = 0;
};

// The updater behind the shell's seam and the page's update commands, set
// up for this process: the configured feed, this build's version,
// architecture and release key, the installation it runs from, the
// single-instance lock of its profile (`instance`'s); the feed is
// `config`'s, the installation, the profile and the folders `identity`'s; its
// downloads go through `http`, which must outlive it. Removes a tree that an
// earlier update put aside. Main thread.
std::unique_ptr<Updater> makeUpdateHooks(
    net::HttpClient& http, const AppConfig& config, const ProcessIdentity& identity, const SingleInstance& instance,
    std::function<void(const std::string& version)> onUpdateAvailable,
    std::function<void(std::function<void(std::optional<std::string>)>)> queryProvisionedUrl);

}  // namespace veltrix
