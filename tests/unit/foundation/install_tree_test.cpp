// The program tree decides where resources and the page bridge's module come
// from: a tree that another user can write, a build taken for an installation
// or a lookalike folder must never be used.
#include "foundation/install_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;

// Builds real trees below a temporary folder, because locate judges files, links, owners and
// permission bits on disk. makeTree gives a tree that passes; the refusal tests then spoil one
// thing about it.
class InstallTreeTest : public testing::Test {
 protected:
  // A complete tree at `root` with the given marker.
  fs::path makeTree(const fs::path& root, const char* marker) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share/New Veltrix");
    fs::create_directories(root / "lib/New Veltrix/webext");
    // An empty file is enough: the loop below sets it to 0644, so locate accepts a program file
    // without an execute bit.
    test::writeFile(root / "bin/new-veltrix", "");
    // A null marker leaves the tree unmarked, for cases that want none or put a link in its place.
    if (marker) test::writeFile(root / marker, "");
    // Sets the modes explicitly so that the umask of whoever runs the tests has no say; a umask of
    // 0002 would leave folders writable by the group. The iterator does not yield the root itself,
    // which is why it gets its own chmod afterwards.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    ::chmod(root.c_str(), 0755);
    // The path of the program file is what locate takes; the root is worked out from it.
    return root / "bin/new-veltrix";
  }

  test::ScopedTempDir dir_;
};

TEST_F(InstallTreeTest, KindAndFoldersFollowTheMarker) {
  // The space in the parent folder, like the one in "New Veltrix", checks that paths stay whole.
  const fs::path root = dir_.path() / "with space" / "tree";
  const auto installed = InstallTree::locate(makeTree(root, InstallTree::kInstallMarker));
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->isInstallation());
  EXPECT_EQ(installed->root, root);
  EXPECT_EQ(installed->executable(), root / "bin/new-veltrix");
  EXPECT_EQ(installed->resourceFolder(), root / "share/New Veltrix");
  EXPECT_EQ(installed->extensionFolder(), root / "lib/New Veltrix/webext");
  EXPECT_EQ(installed->markerFile(), root / InstallTree::kInstallMarker);

  const fs::path built = dir_.path() / "build";
  const auto buildTree = InstallTree::locate(makeTree(built, InstallTree::kBuildMarker));
  ASSERT_TRUE(buildTree);
  // A build tree is neither an installation nor a package, so a caller has to ask both questions
  // to recognise it.
  EXPECT_FALSE(buildTree->isInstallation());
  EXPECT_FALSE(buildTree->isPackage());
  EXPECT_EQ(buildTree->resourceFolder(), built / "share/New Veltrix");

  // The package manager's tree is no installation for the updater to replace.
  const fs::path packaged = dir_.path() / "opt/new-veltrix";
  const auto packageTree = InstallTree::locate(makeTree(packaged, InstallTree::kPackageMarker));
  ASSERT_TRUE(packageTree);
  EXPECT_TRUE(packageTree->isPackage());
  EXPECT_FALSE(packageTree->isInstallation());
  EXPECT_EQ(packageTree->resourceFolder(), packaged / "share/New Veltrix");
  EXPECT_EQ(packageTree->markerFile(), packaged / InstallTree::kPackageMarker);

  // Reached through a link, the tree is the one the link points into.
  fs::create_directory_symlink(root, dir_.path() / "link");
  // The link stands for the root, so the path asked for still ends in bin/new-veltrix; the answer
  // must carry the resolved root, not the path through the link.
  const auto linked = InstallTree::locate(dir_.path() / "link/bin/new-veltrix");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->root, root);
}

TEST_F(InstallTreeTest, RefusesWhatIsNoTreeOfOurs) {
  struct Case {
    const char* name;
    // Prepares the tree and returns the path to ask about, which need not be the program file that
    // makeTree made.
    std::function<fs::path(const fs::path& root)> make;
  };
  const Case kCases[] = {
      {"no marker", [&](const fs::path& root) { return makeTree(root, nullptr); }},
      {"both markers",
       [&](const fs::path& root) {
         const auto exe = makeTree(root, InstallTree::kInstallMarker);
         // With two markers present the kind of tree would be ambiguous, so neither is given
         // precedence.
         test::writeFile(root / InstallTree::kBuildMarker, "");
         return exe;
       }},
      // A package's marker dropped into a release tree must not make it
      // pass for one the package manager looks after, nor the reverse.
      {"installation and package markers",
       [&](const fs::path& root) {
         const auto exe = makeTree(root, InstallTree::kInstallMarker);
         test::writeFile(root / InstallTree::kPackageMarker, "");
         return exe;
       }},
      {"package marker is a link",
       [&](const fs::path& root) {
         const auto exe = makeTree(root, nullptr);
         test::writeFile(root / "real-marker", "");
         // The link leads to a regular file in the same tree and is still refused: the marker has
         // to be judged without following links.
         fs::create_symlink(root / "real-marker", root / InstallTree::kPackageMarker);
         return exe;
       }},
      {"executable outside bin",
       [&](const fs::path& root) {
         // The tree is complete and marked; what differs is the path asked for. Only a program
         // file directly in bin identifies a root.
         makeTree(root, InstallTree::kInstallMarker);
         fs::create_directories(root / "libexec");
         test::writeFile(root / "libexec/new-veltrix", "");
         return root / "libexec/new-veltrix";
       }},
      {"root writable by everyone",
       [&](const fs::path& root) {
         // Mode 0777 on the root matters even though the folders below stay 0755: whoever may
         // write in the root can rename bin, share or lib and put others in their place.
         const auto exe = makeTree(root, InstallTree::kInstallMarker);
         ::chmod(root.c_str(), 0777);
         return exe;
       }},
      {"resource folder writable by everyone",
       [&](const fs::path& root) {
         const auto exe = makeTree(root, InstallTree::kInstallMarker);
         ::chmod((root / "share/New Veltrix").c_str(), 0777);
         return exe;
       }},
      {"extension folder writable by everyone",
       [&](const fs::path& root) {
         // 0757 gives write permission to others but not to the group, so the bit for others must
         // be checked by itself. The build marker shows that a build tree is held to the same
         // rule.
         const auto exe = makeTree(root, InstallTree::kBuildMarker);
         ::chmod((root / "lib/New Veltrix/webext").c_str(), 0757);
         return exe;
       }},
      {"resource folder is a link",
       [&](const fs::path& root) {
         const auto exe = makeTree(root, InstallTree::kInstallMarker);
         // The real folder has to go first, since a link cannot be created under a name that is
         // taken.
         fs::remove_all(root / "share/New Veltrix");
         fs::create_directories(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "share/New Veltrix");
         return exe;
       }},
      {"marker is a link",
       [&](const fs::path& root) {
         const auto exe = makeTree(root, nullptr);
         test::writeFile(root / "real-marker", "");
         fs::create_symlink(root / "real-marker", root / InstallTree::kInstallMarker);
         return exe;
       }},
      {"missing executable", [&](const fs::path& root) { return root / "bin/absent"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name, so names must be unique and contain no slash.
    // Separate roots keep one case's files away from the next.
    const fs::path root = dir_.path() / c.name;
    // Starts empty for each case, so any text found afterwards comes from this call. A refusal
    // without a reason fails the test.
    std::string problem;
    EXPECT_FALSE(InstallTree::locate(c.make(root), &problem));
    EXPECT_FALSE(problem.empty());
  }
}

// Only root can hand a folder to another user or group here.
TEST_F(InstallTreeTest, RefusesFoldersOfOtherUsersAndShareableGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  const fs::path root = dir_.path() / "owned";
  const auto exe = makeTree(root, InstallTree::kInstallMarker);
  // Shows that the tree passes before any change, so that the refusals below can be put down to
  // the chown calls.
  ASSERT_TRUE(InstallTree::locate(exe));

  const fs::path share = root / "share/New Veltrix";
  // The mode is still 0755 and the group still 0; the owner alone causes the refusal.
  ASSERT_EQ(::chown(share.c_str(), 1, 0), 0);  // another user
  std::string problem;
  EXPECT_FALSE(InstallTree::locate(exe, &problem));
  EXPECT_NE(problem.find("belongs to user id 1"), std::string::npos) << problem;

  // Gives the folder back to root first, so that the next two checks depend on the group only.
  ASSERT_EQ(::chown(share.c_str(), 0, 0), 0);
  ::chmod(share.c_str(), 0775);  // root's own private group may write
  EXPECT_TRUE(InstallTree::locate(exe));
  // The mode stays 0775 from the step before, and only the group changes from 0 to 1, which turns
  // acceptance into refusal.
  ASSERT_EQ(::chown(share.c_str(), 0, 1), 0);  // a group of other users may not
  EXPECT_FALSE(InstallTree::locate(exe, &problem));
  // The text left from the earlier refusal speaks of a user id, so it could not satisfy this
  // search.
  EXPECT_NE(problem.find("group id 1"), std::string::npos) << problem;
}

}  // namespace
}  // namespace veltrix
