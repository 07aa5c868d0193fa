#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/script_host.h"

namespace veltrix {

// Drives the hosted page through a weakly held ScriptHost (the main web
// view) by calling the page functions __do__navigate, __do__runScan,
// __do__scanStatus and __do__refreshSettings, and performs page downloads.
// Made by PageDriver over the main page's script host for the endpoints that
// drive the page.
//
// Every text reaches the page as a string literal and every JSON value as a
// literal of that value, so nothing a caller sends can change the script.
// Holds no state besides the host; any number of operations may run at once,
// from any thread (the host moves to the main thread by itself). Once the
// host has gone each operation gives its empty answer, without a log line.
class ScriptUtils {
 public:
  explicit ScriptUtils(std::weak_ptr<ScriptHost> host) : host_(std::move(host)) {}
  virtual ~ScriptUtils() = default;

  // The web view, or none once it has gone away. Any thread.
  std::shared_ptr<ScriptHost> host() const { return host_.lock(); }

  // Hands the navigation to the page without awaiting what the page does.
  boost::asio::awaitable<void> navigate(std::string url, std::optional<nlohmann::json> expansion, bool settingsDirty);
  // The page's answer when it is text, else "bridge_missing". `scopeJson`
  // reaches the page as text.
  boost::asio::awaitable<std::string> runScan(std::string trigger, std::optional<std::string> scopeJson);
  // The JSON text of the page's scan status; none when the page gives
  // nothing, null or an empty text.
  boost::asio::awaitable<std::optional<std::string>> scanStatus();
  // The page's answer when it is text ("accepted"), else "bridge_missing".
  boost::asio::awaitable<std::string> refreshSettings();
  // True when the page downloaded `url` into the absolute path `filename`.
  boost::asio::awaitable<bool> download(std::string url, std::string filename);

  // The scripts, as the page receives them.
  static std::string navigateScript(const std::string& url, const std::optional<nlohmann::json>& expansion,
                                    bool settingsDirty);
  static std::string runScanScript(const std::string& trigger, const std::optional<std::string>& scopeJson);
  static constexpr const char* kScanStatusScript = "JSON.stringify(__do__scanStatus());";
  static constexpr const char* kRefreshSettingsScript = "__do__refreshSettings();";

 private:
  std::weak_ptr<ScriptHost> host_;
};

}  // namespace veltrix
