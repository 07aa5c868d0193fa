#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/process_identity.h"

typedef struct _GKeyFile GKeyFile;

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
//
// Other schemes (a sign-in's redirect URI) are added on demand by
// ensureScheme(), along the same path.
class UrlSchemeRegistration {
 public:
  static constexpr const char* kDesktopId = "new-veltrix.desktop";
  static constexpr const char* kScheme = "quorvaledesktop";
  static constexpr const char* kSchemeType = "x-scheme-handler/quorvaledesktop";

  struct Options {
    std::filesystem::path applicationsFolder;  // $XDG_DATA_HOME/applications
    std::filesystem::path mimeappsList;        // $XDG_CONFIG_HOME/mimeapps.list
    std::filesystem::path templateFile;        // the shipped entry
    std::filesystem::path executable;          // the program that runs
    // The package manager installed the entry for every user.
    bool packageEntry = false;
    // The desktop id of the handler of `scheme` (lower case) as the desktop
    // sees it now, none when there is none.
    std::function<std::optional<std::string>(const std::string& scheme)> currentHandler;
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

  // Makes the program the handler of `scheme` too: the user's entry is
  // written as ensure() writes it when it is missing or starts another
  // program, and "x-scheme-handler/<scheme>" is added to its MimeType; the
  // scheme's default is recorded when no other handler is set. The scheme
  // compares in lower case. A text that is no URL scheme, and the schemes
  // of the web and of local files (which belong to the browser and the file
  // manager), are refused with a warning and change nothing.
  struct SchemeOutcome : Outcome {
    // The entry names the program for the scheme, and no other handler is
    // the scheme's default.
    bool handledHere = false;
  };
  SchemeOutcome ensureScheme(const std::string& scheme);

  std::filesystem::path entryPath() const { return options_.applicationsFolder / kDesktopId; }

  // The options for the process `identity` describes: its program tree's
  // executable and template, the XDG folders of its environment, GIO's view
  // of the handler and update-desktop-database. None when the program runs
  // from no tree.
  static std::optional<Options> forProcess(const ProcessIdentity& identity);
  // The same for the program `executable` with its shipped entry
  // `templateFile`, in the XDG folders of `env`.
  static Options forDesktop(const EnvironmentLookup& env, std::filesystem::path executable,
                            std::filesystem::path templateFile);

 private:
  // Writes the user's entry (with the database refresh); false when it
  // could not.
  bool saveEntry(GKeyFile* entry);
  bool removeDeadEntry();
  bool recordDefault(const std::string& type);

  Options options_;
};

// ensureScheme() for the process `identity` describes
// (UrlSchemeRegistration::forProcess()); false when the program runs from no
// tree or the scheme is not handled here. Main thread.
bool registerUrlScheme(const ProcessIdentity& identity, const std::string& scheme);

// Registers the program with the desktop at start-up: the URL scheme entry
// above, and the autostart entry, when it is switched on, moved to the
// executable that runs. Main thread.
void registerWithDesktop(const ProcessIdentity& identity);

}  // namespace veltrix
