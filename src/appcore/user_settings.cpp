/*
 * Carries the user's settings between the JSON file and the fields of UserSettings. Loading goes
 * through from_json, whose typed readers give nothing for an unusable value so that the caller
 * picks the default; saving goes through to_json. The object remembers its file and the text last
 * read or written, which lets save() skip a write that would change nothing. Starting at login
 * takes another path: it is asked of the login item each time and has no key in the file.
 */
#include "appcore/user_settings.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/config_file.h"
#include "foundation/globals.h"
#include "appcore/login_item.h"

namespace veltrix {
namespace {

using nlohmann::json;

// The pointer leads into `object` and holds while that lives unchanged. A JSON null is returned as
// a value too; the readers' type checks then refuse it.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<bool> readBool(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> readString(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> readNumber(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// A JSON integer, or a floating-point number with an integral value, that
// fits 64 bits.
std::optional<std::int64_t> readInteger(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // The library keeps non-negative integers as unsigned 64-bit values. One above the signed
    // maximum would turn negative in the conversion below, so it is refused first.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // The bounds lie just inside the signed 64-bit range (about 9.22e18), which keeps the cast
    // defined. 8080.0 gives 8080, while 8080.5 gives nothing.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

std::optional<WindowPlacementData> readPlacement(const json& object) {
  const json* value = member(object, "placementV2");
  if (!value || !value->is_object()) return std::nullopt;
  const auto x = readNumber(*value, "x");
  const auto y = readNumber(*value, "y");
  const auto width = readNumber(*value, "width");
  const auto height = readNumber(*value, "height");
  // The frame counts as a whole: with one number missing or of the wrong type, the other three are
  // dropped as well and the caller uses an all-zero frame.
  if (!x || !y || !width || !height) return std::nullopt;
  return WindowPlacementData{*x, *y, *width, *height};
}

}  // namespace

// Assigns every stored field, so no earlier value survives a read. The file path, the remembered
// text and the login item are not part of the JSON and stay as they are.
void from_json(const json& object, UserSettings& settings) {
  if (!object.is_object()) throw std::invalid_argument("user settings: not a JSON object");
  settings.placement = readPlacement(object).value_or(WindowPlacementData{});
  settings.isMaximized = readBool(object, "isMaximized").value_or(false);
  settings.alwaysOnTop = readBool(object, "alwaysOnTop").value_or(false);
  settings.logLevel = LogLevel::info;
  if (auto level = readInteger(object, "logLevel")) {
    // Two fallbacks are needed: the key may hold no integer, or an integer that stands for no
    // level.
    settings.logLevel = logLevelFromNumber(*level).value_or(LogLevel::info);
  }
  settings.language = readString(object, "language");
  settings.logToWebView = readBool(object, "logToWebView").value_or(false);
  settings.logWebConsole = readBool(object, "logWebConsole").value_or(false);
  settings.lastPath = readString(object, "lastPath");
  settings.ipcPort = readInteger(object, "ipcPort");
  settings.zoomLevel = readNumber(object, "zoomLevel");
  // A zoom outside the range is forgotten, not clamped: 3.0 stays, 3.1 becomes unset. The negated
  // test also drops a NaN, for which both comparisons are false.
  if (settings.zoomLevel && !(*settings.zoomLevel >= 0.3 && *settings.zoomLevel <= 3.0)) settings.zoomLevel.reset();
  settings.allowDevTools = readBool(object, "allowDevTools");
  settings.safeGraphics = readBool(object, "safeGraphics");
}

// An optional field that is unset gets no key, so it reads back as unset. This keeps "not chosen"
// apart from an explicit false in allowDevTools and safeGraphics.
void to_json(json& object, const UserSettings& settings) {
  object = json::object();
  object["placementV2"] = json{{"x", settings.placement.x},
                               {"y", settings.placement.y},
                               {"width", settings.placement.width},
                               {"height", settings.placement.height}};
  object["isMaximized"] = settings.isMaximized;
  object["alwaysOnTop"] = settings.alwaysOnTop;
  object["logLevel"] = static_cast<int>(settings.logLevel);
  if (settings.language) object["language"] = *settings.language;
  object["logToWebView"] = settings.logToWebView;
  object["logWebConsole"] = settings.logWebConsole;
  if (settings.lastPath) object["lastPath"] = *settings.lastPath;
  if (settings.ipcPort) object["ipcPort"] = *settings.ipcPort;
  if (settings.zoomLevel) object["zoomLevel"] = *settings.zoomLevel;
  if (settings.allowDevTools) object["allowDevTools"] = *settings.allowDevTools;
  if (settings.safeGraphics) object["safeGraphics"] = *settings.safeGraphics;
}

std::filesystem::path UserSettings::filePathIn(const std::filesystem::path& dataFolder) {
  return dataFolder / (Globals::getProductName() + ".json");
}

UserSettings UserSettings::load(const std::filesystem::path& path) {
  std::string text;
  UserSettings settings = ConfigFile<UserSettings>::load(path, [] { return UserSettings{}; }, &text);
  // Set after the load, because from_json fills neither; without the path, save() would do
  // nothing.
  settings.file_ = path;
  settings.stored_ = std::move(text);
  return settings;
}

UserSettings UserSettings::loadForProcess(const ProcessIdentity& identity) {
  UserSettings settings = load(filePathIn(identity.userDataFolder()));
  settings.setLoginItem(XdgAutostartLoginItem::forProcess(identity));
  return settings;
}

void UserSettings::save() const {
  if (file_.empty()) return;
  std::string text = ConfigFile<UserSettings>::render(*this);
  // The comparison is by text, so a file with the same values in another layout is rewritten at
  // the first save.
  if (text.empty() || text == stored_) return;
  // The remembered text changes only after a successful write; after a failed one the next save()
  // still sees a difference and tries again.
  if (ConfigFile<UserSettings>::write(text, file_)) stored_ = std::move(text);
}

// Leaves the object's own file and remembered text alone, so a copy written elsewhere does not
// affect what save() does later.
void UserSettings::saveTo(const std::filesystem::path& path) const { ConfigFile<UserSettings>::save(*this, path); }

void UserSettings::setLoginItem(std::shared_ptr<LoginItem> loginItem) { loginItem_ = std::move(loginItem); }

bool UserSettings::startWithLogin() const { return loginItem_ && loginItem_->isEnabled(); }

void UserSettings::setStartWithLogin(bool enabled) {
  // Compares with the login item's present state. Without an item that state is off, so turning it
  // off ends here silently and turning it on reaches the error below.
  if (startWithLogin() == enabled) return;
  std::string error = "no login item";
  // Without an item setEnabled() is not called, and the initial text of `error` is what gets
  // logged.
  if (!loginItem_ || !loginItem_->setEnabled(enabled, error)) Log().error("Failed to toggle Login Item: " + error);
}

}  // namespace veltrix
