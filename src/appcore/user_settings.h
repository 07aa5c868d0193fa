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
struct ProcessIdentity;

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
// file of this process once, gives it the process's login item and hands the
// object to whoever reads or saves it.
class UserSettings {
 public:
  // The settings file in the per-user data folder `dataFolder`.
  static std::filesystem::path filePathIn(const std::filesystem::path& dataFolder);
  // The settings of the file at `path`, which save() writes back.
  static UserSettings load(const std::filesystem::path& path);
  // The settings of the process `identity` describes: its file in the data
  // folder, with its XDG autostart entry as the login item.
  static UserSettings loadForProcess(const ProcessIdentity& identity);

  // Writes every field to the file they were loaded from; settings made
  // otherwise have no file and are not written. A failure leaves the change
  // in memory only and is not reported. The file is left alone when it
  // already holds these settings as this object last read or wrote it: a
  // save with nothing changed (the window's placement after a start) costs
  // no write and no flush to the disk.
  void save() const;
  // The file that save() writes; empty when there is none.
  const std::filesystem::path& file() const { return file_; }
  void saveTo(const std::filesystem::path& path) const;

  // Whether the application starts at login. Not stored in the file: the
  // system's own record (the login item) is the truth. Off without a login
  // item.
  bool startWithLogin() const;
  // Turns starting at login on or off; a failure, or having no login item,
  // is logged and not retried.
  void setStartWithLogin(bool enabled);
  // The record of starting at login (the XDG autostart entry of the
  // process, XdgAutostartLoginItem::forProcess()).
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
  // The pages' zoom level (1 is 100 %) as the user last chose it.
  std::optional<double> zoomLevel;
  std::optional<bool> allowDevTools;
  // true: every start uses safe graphics (no compositing, no DMABUF
  // renderer); false: never, not even after the page's renderer failed early
  // (SafeGraphicsMark); not set: only --safe-graphics and such a failure.
  std::optional<bool> safeGraphics;

 private:
  std::filesystem::path file_;
  // The file's text as this object last read or wrote it; empty when
  // unknown.
  mutable std::string stored_;
  std::shared_ptr<LoginItem> loginItem_;
};

// Throws when `json` is not an object; otherwise reads each key on its own.
void from_json(const nlohmann::json& json, UserSettings& settings);
void to_json(nlohmann::json& json, const UserSettings& settings);

}  // namespace veltrix
