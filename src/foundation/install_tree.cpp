/*
 * Finds the program's folder tree from the path of its executable and accepts it only after
 * checking who owns and may write its folders. locate() resolves the path, takes the parent of bin
 * as the root, derives the kind from the single marker present and then runs isTrusted over the
 * folders and the marker. The first failed check ends the search, and its reason goes to the
 * caller's string if one was given. The path methods are pure joins on root and touch no disk.
 */
#include "foundation/install_tree.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProductFolder = "New Veltrix";

// Whether the group `gid` is the private group of user `uid`: the user's
// primary group, named after the user, with no further members.
bool isPrivateGroupOf(gid_t gid, uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  // The lookup returns 0 with a null result when the user has no entry, so both are tested.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) return false;
  if (user->pw_gid != gid) return false;
  const std::string userName = user->pw_name;
  // The group lookup gets its own buffer because the strings of the user entry live in the first
  // one.
  std::vector<char> groupBuffer(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, groupBuffer.data(), groupBuffer.size(), &found) != 0 || found == nullptr) return false;
  if (userName != found->gr_name) return false;
  // The member list may be empty or name the owner again; any other name makes the group shared.
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (userName != *member) return false;
  }
  return true;
}

// Checks one entry of the tree; `directory` says what it must be.
bool isTrusted(const fs::path& path, bool directory, std::string* problem) {
  auto fail = [&](const std::string& why) {
    if (problem) *problem = path.string() + " " + why;
    return false;
  };
  struct stat st {};
  // lstat looks at the entry itself. With stat a link would be reported as its target, and the
  // link test below could never match.
  if (::lstat(path.c_str(), &st) != 0) return fail(std::string("cannot be inspected: ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link");
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return fail(directory ? "is not a directory" : "is not a regular file");
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fail("belongs to user id " + std::to_string(st.st_uid));
  }
  if ((st.st_mode & S_IWOTH) != 0) return fail("can be written by every user");
  // A folder of mode 0775 owned by user and group "anna" passes if the group has no other member;
  // the same mode with a shared group such as "staff" fails.
  if ((st.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(st.st_gid, st.st_uid)) {
    return fail("can be written by the members of group id " + std::to_string(st.st_gid));
  }
  return true;
}

bool entryExists(const fs::path& path) {
  struct stat st {};
  // A dangling link counts as existing here, so locate() passes it to isTrusted, which refuses it,
  // instead of skipping it as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path InstallTree::binFolder() const { return root / "bin"; }
fs::path InstallTree::executable() const { return binFolder() / kExecutableName; }
fs::path InstallTree::resourceFolder() const { return root / "share" / kProductFolder; }
fs::path InstallTree::extensionFolder() const { return root / "lib" / kProductFolder / "webext"; }
fs::path InstallTree::markerFile() const {
  switch (kind) {
    case Kind::installation: return root / kInstallMarker;
    case Kind::package: return root / kPackageMarker;
    case Kind::buildTree: break;
  }
  return root / kBuildMarker;
}

std::optional<InstallTree> InstallTree::locate(const fs::path& executable, std::string* problem) {
  auto fail = [&](std::string why) -> std::optional<InstallTree> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  std::error_code ec;
  // canonical() also requires the file to exist. A link elsewhere that points to
  // /opt/nv/bin/new-veltrix yields /opt/nv/bin here and /opt/nv as the root.
  const fs::path resolved = fs::canonical(executable, ec);
  if (ec) return fail("the executable " + executable.string() + " cannot be resolved: " + ec.message());
  const fs::path bin = resolved.parent_path();
  if (bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin) {
    return fail("the executable " + resolved.string() + " is not in the bin folder of a program tree");
  }
  InstallTree tree;
  tree.root = bin.parent_path();
  static constexpr std::pair<const char*, Kind> kMarkers[] = {
      {kInstallMarker, Kind::installation}, {kPackageMarker, Kind::package}, {kBuildMarker, Kind::buildTree}};
  int markers = 0;
  for (const auto& [marker, kind] : kMarkers) {
    if (!entryExists(tree.root / marker)) continue;
    ++markers;
    // With several markers the last one found stays here, which does no harm because the count
    // check below then refuses the tree.
    tree.kind = kind;
  }
  if (markers != 1) {
    return fail(tree.root.string() + (markers == 0 ? " has no marker of a program tree"
                                                   : " carries more than one marker of a program tree"));
  }

  std::string why;
  for (const fs::path& folder : {tree.root, tree.binFolder()}) {
    if (!isTrusted(folder, true, &why)) return fail(why);
  }
  // markerFile() depends on tree.kind, so this must come after the marker search.
  if (!isTrusted(tree.markerFile(), false, &why)) return fail(why);
  // The shared and library folders are checked where they exist; a tree
  // without them simply has no resources or no extension.
  const fs::path product(kProductFolder);
  for (const fs::path& folder : {tree.root / "share", tree.root / "share" / product, tree.root / "lib",
                                 tree.root / "lib" / product, tree.extensionFolder()}) {
    if (entryExists(folder) && !isTrusted(folder, true, &why)) return fail(why);
  }
  return tree;
}

}  // namespace veltrix
