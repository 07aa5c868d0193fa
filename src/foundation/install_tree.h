#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "release/install_marker.h"

namespace veltrix {

// The folder tree the program runs from, found from the running executable:
//
//   <root>/bin/new-veltrix                 the executable
//   <root>/bin/new-veltrix-crash-monitor   the crash monitor, which the executable starts
//   <root>/lib/New Veltrix/webext/         the web-process extension module
//   <root>/share/New Veltrix/              resources and the desktop entry template
//   <root>/<marker>                        what kind of tree this is
//
// A release archive unpacks into an installation: its marker,
// kInstallMarker, is written only by the release packaging. The Debian
// package installs the same tree with kPackageMarker: the package manager
// owns and updates it, so the updater leaves it alone. The build folder is
// laid out the same way and carries kBuildMarker instead, so that a build is
// never taken for an installation (the updater replaces installations only).
// Nothing outside such a tree (the source checkout, a copied executable) is
// ever used for the program's files.
//
// A tree is used only when its root, the marker and the folders above are
// real directories (no symbolic links below the root) that no other user can
// write: each is owned by the effective user or by root, and neither group
// nor others may write it, except the owner's own private group (a user
// group named after its one user, which a umask of 002 produces).
struct InstallTree {
  enum class Kind { installation, package, buildTree };

  static constexpr const char* kInstallMarker = release::kInstallMarker;
  static constexpr const char* kPackageMarker = ".new-veltrix-package";
  static constexpr const char* kBuildMarker = ".new-veltrix-build-tree";
  static constexpr const char* kExecutableName = "new-veltrix";
  // The crash monitor's own program, beside the executable.
  static constexpr const char* kCrashMonitorName = "new-veltrix-crash-monitor";

  std::filesystem::path root;
  Kind kind = Kind::buildTree;

  // Whether this tree is an installation that a release put there.
  bool isInstallation() const { return kind == Kind::installation; }
  // Whether the package manager installed this tree (and updates it).
  bool isPackage() const { return kind == Kind::package; }
  std::filesystem::path executable() const;
  std::filesystem::path binFolder() const;
  std::filesystem::path resourceFolder() const;
  std::filesystem::path extensionFolder() const;
  std::filesystem::path markerFile() const;

  // The tree whose bin/ folder holds `executable` (an absolute path; links
  // are resolved first). None when the executable is not in a bin/ folder,
  // the root has no marker (or more than one), or a folder fails the
  // ownership rules; `problem` then says why, in a sentence for the log.
  static std::optional<InstallTree> locate(const std::filesystem::path& executable,
                                           std::string* problem = nullptr);
};

}  // namespace veltrix
