/*
 * Keeps the login start as a single desktop entry in the autostart folder. The object holds only
 * two paths, and the file is the state: setEnabled() writes or removes it, and isEnabled() reads
 * it afresh, so a change made by another program is seen at the next call. followExecutable()
 * builds on both to repair an entry that names another executable.
 */
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/environment.h"
#include "foundation/globals.h"
#include "foundation/log.h"
#include "foundation/private_files.h"
#include "appcore/desktop_entry.h"
#include "appcore/login_item.h"

namespace veltrix {
namespace {

// A desktop entry string value: backslash, newline, tab and carriage return
// are escaped.
std::string escapeStringValue(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartFolder,
                                             std::filesystem::path executable)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)) {}

std::shared_ptr<XdgAutostartLoginItem> XdgAutostartLoginItem::forProcess(const ProcessIdentity& identity) {
  const std::filesystem::path executable = identity.executable.empty() ? "new-veltrix" : identity.executable;
  return std::make_shared<XdgAutostartLoginItem>(
      xdgFolder(identity.environment, "XDG_CONFIG_HOME", ".config") / "autostart", executable);
}

std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escapeStringValue(Globals::getProductName()) + "\n";
  // Quoting comes first and escaping second, because a reader undoes them in the opposite order. A
  // backslash added by the quoting is therefore doubled in the file.
  text += "Exec=" + escapeStringValue(quoteDesktopExecArgument(executable.string())) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

bool XdgAutostartLoginItem::isEnabled() const {
  g_autoptr(GKeyFile) file = g_key_file_new();
  // A missing or unparsable file counts as not enabled.
  if (!g_key_file_load_from_file(file, entryPath().c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
  // An absent key also reads as false, so only an explicit "Hidden=true" disables the entry.
  if (g_key_file_get_boolean(file, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) return false;
  g_autoptr(GError) error = nullptr;
  // Here an absent key must mean enabled. The call returns false for it too, and `error` tells
  // that apart from a written "false".
  const gboolean enabled = g_key_file_get_boolean(file, group, "X-GNOME-Autostart-enabled", &error);
  return error != nullptr || enabled;
}

bool XdgAutostartLoginItem::followExecutable() {
  // An entry that is off must be left alone: rewriting it would switch it on again.
  if (!isEnabled()) return false;
  if (desktopEntryExecutable(entryPath()) == executable_) return false;
  std::string error;
  if (!setEnabled(true, error)) {
    Log().warning("Autostart entry: " + error);
    return false;
  }
  return true;
}

bool XdgAutostartLoginItem::setEnabled(bool enabled, std::string& error) {
  const auto path = entryPath();
  if (!enabled) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) {
      error = "cannot remove " + path.string() + ": " + ec.message();
      return false;
    }
    return true;
  }
  if (!createPrivateDirectories(folder_)) {
    error = "cannot create " + folder_.string() + ": " + std::strerror(errno);
    return false;
  }
  // The entry is written anew from entryText(), so keys added to it by hand are lost.
  if (!replaceFileAtomically(path, entryText(executable_))) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace veltrix
