/*
 * Decides at start-up whether WebKit draws normally, without its DMABUF renderer, or in safe
 * graphics. readGraphicsFacts() does the reading, chooseGraphics() turns those facts into a choice
 * without touching the system, and the choice yields the variables to set and the log line. The
 * mark file carries state from one start to later ones: set() leaves it, and holdsFor() either
 * honours it or deletes it.
 */
#include "appcore/graphics_mode.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "appcore/user_settings.h"
#include "foundation/private_files.h"

namespace veltrix {
namespace fs = std::filesystem;

std::vector<fs::path> nvidiaDriverMarkers() { return {"/proc/driver/nvidia/version", "/sys/module/nvidia"}; }

bool nvidiaDriverLoaded(const std::vector<fs::path>& markers) {
  for (const auto& marker : markers) {
    struct stat info {};
    // Any failure of stat counts as absent, not only a missing file.
    if (::stat(marker.c_str(), &info) == 0) return true;
  }
  return false;
}

GraphicsChoice chooseGraphics(const GraphicsFacts& facts) {
  GraphicsChoice choice;
  // The order gives the cause that is reported. An unset setting equals neither true nor false, so
  // `== true` fails and `!= false` holds: with a mark, unset gives earlierFailures, while false
  // gives none.
  if (facts.option) {
    choice.safe = SafeGraphicsCause::option;
  } else if (facts.setting == true) {
    choice.safe = SafeGraphicsCause::setting;
  } else if (facts.marked && facts.setting != false) {
    choice.safe = SafeGraphicsCause::earlierFailures;
  }
  if (!choice.safeGraphics()) {
    choice.dmabufOnly = facts.nvidiaDriver && !facts.dmabufVariableSet;
    choice.fallbackArmed = facts.setting != false;
  }
  return choice;
}

std::vector<std::pair<std::string, std::string>> GraphicsChoice::environment() const {
  if (safeGraphics()) return {{kDmabufRendererVariable, "1"}, {kCompositingVariable, "1"}};
  if (dmabufOnly) return {{kDmabufRendererVariable, "1"}};
  return {};
}

std::string GraphicsChoice::logLine() const {
  constexpr std::string_view kOff = ": compositing and the DMABUF renderer are off";
  switch (safe) {
    case SafeGraphicsCause::option: return "Graphics: safe mode by --safe-graphics" + std::string(kOff);
    case SafeGraphicsCause::setting: return "Graphics: safe mode by the safeGraphics setting" + std::string(kOff);
    case SafeGraphicsCause::earlierFailures:
      return "Graphics: safe mode, since the page's renderer failed twice in the first minute of an earlier start" +
             std::string(kOff);
    case SafeGraphicsCause::none: break;
  }
  return dmabufOnly ? "Graphics: the NVIDIA driver is loaded; the DMABUF renderer is off" : "";
}

bool hasSafeGraphicsOption(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == kSafeGraphicsOption) return true;
  }
  return false;
}

SafeGraphicsMark::SafeGraphicsMark(fs::path dataFolder) : file_(std::move(dataFolder) / kFileName) {}

bool SafeGraphicsMark::holdsFor(const std::string& webkitVersion) const {
  struct stat info {};
  // lstat looks at a symbolic link itself, so a link fails the regular-file test below and is
  // removed instead of followed.
  if (::lstat(file_.c_str(), &info) != 0) return false;
  std::string version;
  if (S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kMaxBytes)) {
    std::ifstream in(file_, std::ios::binary);
    std::string text(kMaxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // With exceptions off, malformed text gives a discarded value, which is no object, so
    // `version` stays empty.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object() && json.contains("webkit") && json["webkit"].is_string()) {
      version = json["webkit"].get<std::string>();
    }
  }
  // The emptiness test keeps an unreadable mark from matching an empty `webkitVersion`.
  if (!version.empty() && version == webkitVersion) return true;
  clear();
  return false;
}

bool SafeGraphicsMark::set(const std::string& webkitVersion) const {
  std::string text;
  try {
    text = nlohmann::json{{"webkit", webkitVersion}}.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return false;  // not UTF-8
  }
  return createPrivateDirectories(file_.parent_path()) && replaceFileAtomically(file_, text);
}

void SafeGraphicsMark::clear() const {
  std::error_code ec;
  // A missing file is no error here, and a failed removal is ignored.
  fs::remove(file_, ec);
}

GraphicsFacts readGraphicsFacts(const std::vector<std::string>& arguments, const EnvironmentLookup& env,
                                const fs::path& dataFolder, const std::string& webkitVersion,
                                const std::vector<fs::path>& nvidiaMarkers) {
  GraphicsFacts facts;
  facts.nvidiaDriver = nvidiaDriverLoaded(nvidiaMarkers);
  facts.dmabufVariableSet = env(kDmabufRendererVariable).has_value();
  facts.option = hasSafeGraphicsOption(arguments);
  // Loaded before the mark is touched, because a setting of false means the mark is deleted and
  // `marked` stays false.
  facts.setting = UserSettings::load(UserSettings::filePathIn(dataFolder)).safeGraphics;
  const SafeGraphicsMark mark(dataFolder);
  if (facts.setting == false) {
    mark.clear();
  } else {
    facts.marked = mark.holdsFor(webkitVersion);
  }
  return facts;
}

}  // namespace veltrix
