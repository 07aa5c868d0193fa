#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/process_identity.h"

namespace veltrix {

// Whether the application starts when the user logs in, as the system keeps
// it. Main thread.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  // Registers or unregisters the application; on failure returns false and
  // describes the problem in `error`.
  virtual bool setEnabled(bool enabled, std::string& error) = 0;
};

// The XDG autostart entry "<autostart folder>/new-veltrix.desktop", which
// starts `executable` at login. The entry counts as enabled when it exists
// and does not switch itself off ("Hidden=true" or
// "X-GNOME-Autostart-enabled=false").
class XdgAutostartLoginItem : public LoginItem {
 public:
  static constexpr const char* kEntryName = "new-veltrix.desktop";

  XdgAutostartLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable);
  // $XDG_CONFIG_HOME/autostart of `identity`'s environment and its
  // executable ("new-veltrix" when that is unknown).
  static std::shared_ptr<XdgAutostartLoginItem> forProcess(const ProcessIdentity& identity);

  bool isEnabled() const override;
  bool setEnabled(bool enabled, std::string& error) override;

  // An enabled entry that starts another executable is rewritten for this
  // one; answers whether it was.
  bool followExecutable();

  std::filesystem::path entryPath() const { return folder_ / kEntryName; }
  const std::filesystem::path& executable() const { return executable_; }
  // The entry's text for `executable`.
  static std::string entryText(const std::filesystem::path& executable);

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

}  // namespace veltrix
