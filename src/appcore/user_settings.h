#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foundation/log.h"

namespace veltrix {

class LoginItem;

// The main window's frame in screen coordinates.
struct WindowPlacementData {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const WindowPlacementData&) const = default;
};

// The user's settings, kept as the JSON object file "<product name>.json" in
// the per-user data folder (the profile's own folder when one is active).
//
// Reading is lenient key by key: a key that is absent, null, of the wrong
// type or out of range keeps its default and the others are still read; a
// file that holds no JSON object gives all defaults. Keys this version does
// not know are dropped at the next save. The file is written pretty-printed
// with its keys sorted, replaced atomically.
//
// No lock: read, change and save on the main thread. The shell loads the
// file of this process once and hands the object to whoever reads or saves it.
class UserSettings {
 public:
  static std::filesystem::path filePath();
  static UserSettings load(const std::filesystem::path& path);

  // Writes every field to filePath(). A failure leaves the change in memory
  // only and is not reported.
  void save() const;
  void saveTo(const std::filesystem::path& path) const;

  // Whether the application starts at login. Not stored in the file: the
  // system's own record (the XDG autostart entry) is the truth.
  bool startWithLogin() const;
  // Turns starting at login on or off; a failure is logged and not retried.
  void setStartWithLogin(bool enabled);
  // Replaces the login-item backend (tests).
  void setLoginItem(std::shared_ptr<LoginItem> loginItem);

  WindowPlacementData placement;
  bool isMaximized = false;
  bool alwaysOnTop = false;
  LogLevel logLevel = LogLevel::info;
  std::optional<std::string> language;
  bool logToWebView = false;
  bool logWebConsole = false;
  std::optional<std::string> lastPath;
  std::optional<std::int64_t> ipcPort;
  std::optional<bool> allowDevTools;

 private:
  LoginItem& loginItem() const;

  // Created on first use (the XDG autostart entry of this process).
  mutable std::shared_ptr<LoginItem> loginItem_;
};

// Throws when `json` is not an object; otherwise reads each key on its own.
void from_json(const nlohmann::json& json, UserSettings& settings);
void to_json(nlohmann::json& json, const UserSettings& settings);

}  // namespace veltrix
