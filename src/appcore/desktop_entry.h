#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltrix {

struct InstallTree;

// One argument of a desktop entry's Exec key, quoted as the Desktop Entry
// rules want it: in double quotes, with ", `, $ and \ escaped by a
// backslash, and "%" doubled so that it is not read as a field code. The
// result still needs the string-value escaping of the key file (GKeyFile
// does that when it sets the value).
std::string quoteDesktopExecArgument(const std::string& argument);

// The program that the Exec key of the desktop entry at `entry` starts (its
// first argument, unquoted); none when the file or its Exec key does not
// read.
std::optional<std::filesystem::path> desktopEntryExecutable(const std::filesystem::path& entry);

// Makes the desktop know this program as the handler of "quorvaledesktop:"
// URLs, whatever tree it runs from: the user's desktop entry
// <applications>/new-veltrix.desktop is written from the shipped template
// when it is missing or starts another executable (never for a package
// install, whose own entry of the same id it would shadow: there a user entry
// is removed once the program it starts is gone), and the program becomes the
// scheme's default in the user's mimeapps.list when no other handler is set
// (what `xdg-mime default` does). Main thread.
class UrlSchemeRegistration {
 public:
  static constexpr const char* kDesktopId = "new-veltrix.desktop";
  static constexpr const char* kSchemeType = "x-scheme-handler/quorvaledesktop";

  struct Options {
    std::filesystem::path applicationsFolder;  // $XDG_DATA_HOME/applications
    std::filesystem::path mimeappsList;        // $XDG_CONFIG_HOME/mimeapps.list
    std::filesystem::path templateFile;        // the shipped entry
    std::filesystem::path executable;          // the program that runs
    // The package manager installed the entry for every user.
    bool packageEntry = false;
    // The desktop id of the scheme's handler as the desktop sees it now,
    // none when there is none.
    std::function<std::optional<std::string>()> currentHandler;
    // Refreshes the desktop database of the applications folder.
    std::function<void(const std::filesystem::path& folder)> refreshDatabase;
  };

  explicit UrlSchemeRegistration(Options options);

  struct Outcome {
    bool entryWritten = false;
    bool entryRemoved = false;
    bool defaultRecorded = false;
  };
  // Brings the entry and the default up to date. Failures are logged; what
  // could be done is done.
  Outcome ensure();

  std::filesystem::path entryPath() const { return options_.applicationsFolder / kDesktopId; }

  // The options for a process running from `tree`: its executable and
  // template, the XDG folders of the environment, GIO's view of the handler
  // and update-desktop-database.
  static Options forThisProcess(const InstallTree& tree);

 private:
  bool writeEntry();
  bool removeDeadEntry();
  bool recordDefault();

  Options options_;
};

// Registers the program with the desktop at start-up: the URL scheme entry
// above, and the autostart entry, when it is switched on, moved to the
// executable that runs. `tree` is the one the program runs from; without
// one there is no entry to register. Main thread.
void registerWithDesktop(const std::optional<InstallTree>& tree);

}  // namespace veltrix
