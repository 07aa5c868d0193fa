#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell_parts.h"

namespace veltrix {

namespace net {
class HttpClient;
}
class AppConfig;

// The updater behind the shell's seam and the page's update commands, set
// up for this process: the configured feed, this build's version,
// architecture and release key, the installation it runs from, the
// single-instance lock of its profile; the feed is `config`'s; its downloads go through `http`,
// which must outlive it. Removes a tree that an earlier update
// put aside. Main thread.
std::unique_ptr<Updater> makeUpdateHooks(
    net::HttpClient& http, const AppConfig& config,
    std::function<void(const std::string& version)> onUpdateAvailable,
    std::function<void(std::function<void(std::optional<std::string>)>)> queryProvisionedUrl);

}  // namespace veltrix
