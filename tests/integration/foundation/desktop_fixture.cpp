/*
 * Builds a private desktop on disk and then points the process at it, so that lookups and launches
 * through GIO do not depend on what the machine has installed. The constructor writes one
 * recording script, the desktop entries that run it and the two lists that tie those entries to
 * file types. It changes nothing outside its folder; install() makes the result take effect,
 * through environment variables.
 */
#include "desktop_fixture.h"

#include <cstdlib>

namespace veltrix::test {
namespace fs = std::filesystem;

namespace {

void writeDesktopFile(const fs::path& folder, const std::string& id, const std::string& name,
                      const std::string& exec, const std::string& icon, const std::string& mimeTypes) {
  writeFile(folder / id, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nIcon=" + icon +
                             "\nMimeType=" + mimeTypes + "\nTerminal=false\n");
}

}  // namespace

DesktopFixture::DesktopFixture() {
  const fs::path script = root() / "record.sh";
  // The .txt file appears last and by a rename, so a test that waits for it never reads half a
  // record and finds the .limit file already written.
  writeFile(script,
            "#!/bin/sh\n"
            "# record.sh <name> <arguments...>: one argument a line, written in one step;\n"
            "# the open-file limit it was started with in <name>.limit.\n"
            "name=\"$1\"; shift\n"
            "ulimit -n > \"" + (root() / "records").string() + "/$name.limit\"\n"
            "printf '%s\\n' \"$@\" > \"" + (root() / "records").string() + "/$name.tmp\"\n"
            "mv \"" + (root() / "records").string() + "/$name.tmp\" \"" + (root() / "records").string() + "/$name.txt\"\n");
  // The Exec lines name the script itself, not a shell, so it needs its execute bit.
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(root() / "records");
  fs::create_directories(documents());

  const std::string run = script.string();
  const std::string docx = std::string(kDocxType) + ";";
  writeDesktopFile(applications(), kWriter, "Zeta Writer", run + " writer %f", writerIcon().string(), docx);
  // The names test the sorting too: by bytes "Beta" (B is 66) would come before "alpha" (a is 97),
  // while the tests expect alpha first, and the default, Zeta, ahead of both.
  writeDesktopFile(applications(), kEditor, "alpha Editor", run + " editor %u", "text-x-generic", docx);
  writeDesktopFile(applications(), kViewer, "Beta Viewer", run + " viewer %f", "veltrix-no-such-icon", docx);
  writeDesktopFile(applications(), kImages, "Image Tool", run + " images %f", "image-x-generic", "image/png;");
  writeDesktopFile(applications(), kFiles, "Fixture Files", run + " files %u", "folder", "inode/directory;");
  // GIO finds the applications of a type through this index, which
  // update-desktop-database writes when applications are installed.
  writeFile(applications() / "mimeinfo.cache", "[MIME Cache]\n" + std::string(kDocxType) + "=" + kWriter + ";" + kEditor +
                                                   ";" + kViewer + ";\nimage/png=" + kImages +
                                                   ";\ninode/directory=" + kFiles + ";\n");
  writeFile(root() / "config" / "mimeapps.list", "[Default Applications]\n" + std::string(kDocxType) + "=" + kWriter +
                                                     "\ninode/directory=" + kFiles + "\n");

  // The system's MIME database and icon themes, but none of its applications.
  fs::create_directories(root() / "sysdata");
  // Only these two folders are linked, so the system's own applications folder stays out of reach.
  fs::create_directory_symlink("/usr/share/mime", root() / "sysdata" / "mime");
  fs::create_directory_symlink("/usr/share/icons", root() / "sysdata" / "icons");
  fs::create_directories(root() / "sysconfig");
}

void DesktopFixture::install() const {
  // This has to be the parent of applications(), because GIO looks for desktop entries in the
  // "applications" folder below it.
  setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root() / "sysdata").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root() / "sysconfig").c_str(), 1);
  // Desktop-specific default lists and OnlyShowIn rules stay out of it.
  unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace veltrix::test
