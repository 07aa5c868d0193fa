// The desktop must start the executable that runs, whatever its path holds,
// for its own scheme and for the sign-in schemes added later, without ever
// taking a scheme from a handler the user chose, the web's or the files'
// schemes from the browser, or clobbering the user's other defaults.
#include "appcore/desktop_entry.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "appcore/login_item.h"
#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Standard error is folded into the returned text, so a tool's complaint is seen whichever stream
// it uses. The exit status is dropped: callers judge by the text alone. If the pipe cannot be
// opened the result is empty.
std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    // A line longer than 511 characters arrives in pieces, which the appending joins again.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

// Reads the list back through GLib's own key file parser, so the splitting at semicolons is GLib's
// and not this test's. A file that does not load gives the same empty list as an entry without the
// key.
std::vector<std::string> mimeTypes(const fs::path& entry) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  // Must start at zero: for a missing key GLib returns null, and the range built below is then
  // empty.
  gsize count = 0;
  g_auto(GStrv) types = g_key_file_get_string_list(file, "Desktop Entry", "MimeType", &count, nullptr);
  return std::vector<std::string>(types, types + count);
}

// Gives each test a fresh temporary tree in place of the user's data and config folders.
// Registrations built by make() share its paths, so a second one finds on disk what the first one
// wrote, as a later launch would.
class UrlSchemeRegistrationTest : public testing::Test {
 protected:
  UrlSchemeRegistrationTest() {
    // The template is the one the build produced, so the entries checked here derive from the real
    // resource and not from a copy kept in the test.
    writeFile(templateFile(), readFile(fs::path(VELTRIX_RESOURCE_BUILD_DIR) / "new-veltrix.desktop"));
  }

  fs::path templateFile() const { return dir_.path() / "share/new-veltrix.desktop"; }
  fs::path mimeapps() const { return dir_.path() / "config/mimeapps.list"; }

  // The handler given is reported for whatever type is asked about, and stands for what the
  // desktop says, independent of the contents of mimeapps.list. The refresh callback holds the
  // fixture's pointer, so a registration must not outlive the test.
  UrlSchemeRegistration make(const fs::path& executable, std::optional<std::string> handler = std::nullopt,
                             bool packageEntry = false) {
    return UrlSchemeRegistration({
        .applicationsFolder = dir_.path() / "data/applications",
        .mimeappsList = mimeapps(),
        .templateFile = templateFile(),
        .executable = executable,
        .packageEntry = packageEntry,
        .currentHandler = [handler](const std::string&) { return handler; },
        .refreshDatabase = [this](const fs::path& folder) { refreshed_.push_back(folder); },
    });
  }

  test::ScopedTempDir dir_;
  // Folders whose refresh was asked for, in order, by registrations from make(). It adds up over a
  // test, so loops clear it before they count.
  std::vector<fs::path> refreshed_;
};

TEST_F(UrlSchemeRegistrationTest, EntryStartsTheRunningExecutableWhateverItsPath) {
  // The second path needs quoting for its spaces. The third holds the characters that stay special
  // inside a quoted Exec argument, and a percent sign, which would otherwise begin a field code.
  static const char* const kPaths[] = {
      "/opt/new-veltrix/bin/new-veltrix",
      "/home/u/Downloads/new veltrix 2.4/bin/new-veltrix",
      "/tmp/odd \"quoted\" $HOME `tick` back\\slash 100%/bin/new-veltrix",
  };
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    // Without this the second path would meet the first one's entry, and the test would cover a
    // rewrite instead of a first write.
    fs::remove_all(dir_.path() / "data");
    refreshed_.clear();
    auto registration = make(path);
    EXPECT_TRUE(registration.ensure().entryWritten);
    // Writing and reading back have to agree: whatever escaping the entry uses, the reader must
    // undo it to the exact path.
    EXPECT_EQ(desktopEntryExecutable(registration.entryPath()), fs::path(path));
    EXPECT_EQ(refreshed_, std::vector<fs::path>{dir_.path() / "data/applications"});
    const std::string entry = readFile(registration.entryPath());
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/quorvaledesktop;"), std::string::npos) << entry;
    // The field code through which the desktop passes the URL must stand unescaped at the end of
    // the line, unlike a percent sign within the path.
    EXPECT_NE(entry.find(" %u\n"), std::string::npos) << entry;

    // The desktop's own validator accepts the written entry.
    const std::string output = commandOutput("desktop-file-validate '" + registration.entryPath().string() + "'");
    EXPECT_EQ(output.find("error"), std::string::npos) << output;
  }
}

TEST_F(UrlSchemeRegistrationTest, EntryIsRewrittenOnlyForAnotherExecutable) {
  auto registration = make("/opt/a/bin/new-veltrix");
  ASSERT_TRUE(registration.ensure().entryWritten);
  // The user's own additions survive as long as the entry starts us.
  const std::string customised = readFile(registration.entryPath()) + "NoDisplay=true\n";
  writeFile(registration.entryPath(), customised);
  // A new registration is used on purpose: the decision has to come from the file on disk, not
  // from something the first object remembers.
  EXPECT_FALSE(make("/opt/a/bin/new-veltrix").ensure().entryWritten);
  EXPECT_EQ(readFile(registration.entryPath()), customised);

  EXPECT_TRUE(make("/opt/b/bin/new-veltrix").ensure().entryWritten);
  EXPECT_EQ(desktopEntryExecutable(registration.entryPath()), fs::path("/opt/b/bin/new-veltrix"));

  // An entry that does not parse names no program, so it is replaced like one that starts another
  // executable.
  writeFile(registration.entryPath(), "not a key file");
  EXPECT_TRUE(make("/opt/b/bin/new-veltrix").ensure().entryWritten);
}

// Both sources count, the desktop's answer and the file itself. In the last case the desktop
// reports no handler, yet the file names mine.desktop, so nothing is recorded. In the third the
// desktop already names us, but the file has no line for the scheme, so one is written.
TEST_F(UrlSchemeRegistrationTest, DefaultIsRecordedOnlyWhenNoOtherHandlerIsSet) {
  const std::string others = "[Default Applications]\ntext/html=browser.desktop\n\n[Added Associations]\n"
                             "image/png=viewer.desktop;\n";
  struct Case {
    const char* name;
    std::optional<std::string> mimeapps;  // none: no file
    std::optional<std::string> handler;   // as the desktop sees it
    bool recorded;
  };
  const Case kCases[] = {
      {"no file, no handler", std::nullopt, std::nullopt, true},
      {"other defaults kept", others, std::nullopt, true},
      {"we are the only handler", others, "new-veltrix.desktop", true},
      {"another handler", others, "other-app.desktop", false},
      {"already recorded", "[Default Applications]\nx-scheme-handler/quorvaledesktop=new-veltrix.desktop\n",
       "new-veltrix.desktop", false},
      {"user's choice in the file", "[Default Applications]\nx-scheme-handler/quorvaledesktop=mine.desktop\n",
       std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "config");
    if (c.mimeapps) writeFile(mimeapps(), *c.mimeapps);
    const std::string before = readFile(mimeapps());
    EXPECT_EQ(make("/opt/a/bin/new-veltrix", c.handler).ensure().defaultRecorded, c.recorded);

    g_autoptr(GKeyFile) file = g_key_file_new();
    // The list must load exactly when the case began with one or a default was recorded; the first
    // case thus shows that a missing file is created.
    ASSERT_EQ(g_key_file_load_from_file(file, mimeapps().c_str(), G_KEY_FILE_NONE, nullptr) != FALSE,
              c.mimeapps.has_value() || c.recorded);
    if (!c.recorded) {
      EXPECT_EQ(readFile(mimeapps()), before);
      continue;
    }
    g_autofree gchar* value =
        g_key_file_get_string(file, "Default Applications", "x-scheme-handler/quorvaledesktop", nullptr);
    EXPECT_STREQ(value, "new-veltrix.desktop");
    // Adding our line must leave the other group and the other default in place. The value is
    // fetched as a plain string, so the trailing semicolon of the list has to survive too.
    if (c.mimeapps == others) {
      g_autofree gchar* html = g_key_file_get_string(file, "Default Applications", "text/html", nullptr);
      g_autofree gchar* png = g_key_file_get_string(file, "Added Associations", "image/png", nullptr);
      EXPECT_STREQ(html, "browser.desktop");
      EXPECT_STREQ(png, "viewer.desktop;");
    }
  }
}

TEST_F(UrlSchemeRegistrationTest, AMimeappsListThatDoesNotParseIsLeftAlone) {
  // No line here is valid in a key file. Saving the result of a failed parse would lose the user's
  // text, hence the comparison of the whole content.
  const std::string damaged = "not a key file\n[Default Applications\nx-scheme-handler/quorvaledesktop\n";
  writeFile(mimeapps(), damaged);
  EXPECT_FALSE(make("/opt/a/bin/new-veltrix").ensure().defaultRecorded);
  EXPECT_EQ(readFile(mimeapps()), damaged);
}

// A user entry of the same id would hide the package's entry from the
// desktop: a package install writes none, and removes one whose program is
// gone (an unpacked release deleted since) but no other.
TEST_F(UrlSchemeRegistrationTest, PackageInstallWritesNoUserEntryAndDropsADeadOne) {
  // Lies outside the data and config folders, which each case deletes, so the program stays there
  // for the whole loop.
  const fs::path live = dir_.path() / "unpacked/bin/new-veltrix";
  writeFile(live, "");
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // none: no user entry
    bool removed;
  };
  // Removal needs proof that the program is gone. A bare name on the PATH gives no location to
  // check, and a file that does not parse names no program, so both stay. Outside a package
  // install that same unparsable file would be overwritten.
  const Case kCases[] = {
      {"no entry", std::nullopt, false},
      {"program gone", "[Desktop Entry]\nType=Application\nName=N\nExec=\"/gone/bin/new-veltrix\" %u\n", true},
      {"program there", "[Desktop Entry]\nType=Application\nName=N\nExec=\"" + live.string() + "\" %u\n", false},
      {"program on the PATH", "[Desktop Entry]\nType=Application\nName=N\nExec=new-veltrix %u\n", false},
      {"not a key file", "not a key file", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(dir_.path() / "config");
    refreshed_.clear();
    auto registration = make("/usr/lib/new-veltrix/bin/new-veltrix", std::nullopt, true);
    if (c.entry) writeFile(registration.entryPath(), *c.entry);
    const auto outcome = registration.ensure();
    EXPECT_FALSE(outcome.entryWritten);
    EXPECT_EQ(outcome.entryRemoved, c.removed);
    EXPECT_EQ(fs::exists(registration.entryPath()), c.entry && !c.removed);
    if (c.entry && !c.removed) {
      EXPECT_EQ(readFile(registration.entryPath()), *c.entry);
    }
    // The database is refreshed only when the folder changed, which here means only after a
    // removal.
    EXPECT_EQ(refreshed_.size(), c.removed ? 1u : 0u);
    // The scheme's default names the desktop id, which the package's entry
    // carries.
    EXPECT_TRUE(outcome.defaultRecorded);
    EXPECT_NE(readFile(mimeapps()).find("x-scheme-handler/quorvaledesktop=new-veltrix.desktop"), std::string::npos);
  }
}

// Two ways of writing are told apart by the user's NoDisplay line: adding a scheme to our own
// entry keeps it, while replacing another program's entry drops it. The entry must list both
// schemes at the end in either case.
TEST_F(UrlSchemeRegistrationTest, ASchemeIsAddedToTheEntryThatStartsTheProgram) {
  // Compared in order: the program's own scheme first, the added one after it.
  const std::vector<std::string> both = {"x-scheme-handler/quorvaledesktop", "x-scheme-handler/msalclient-1"};
  struct Case {
    const char* name;
    std::optional<std::string> entryExecutable;  // none: no entry
    bool listed;                                  // the entry lists the scheme already
    const char* scheme;
    bool written;
  };
  const Case kCases[] = {
      {"no entry", std::nullopt, false, "msalclient-1", true},
      {"the program's entry", "/opt/a/bin/new-veltrix", false, "msalclient-1", true},
      {"already listed", "/opt/a/bin/new-veltrix", true, "msalclient-1", false},
      {"letter case", "/opt/a/bin/new-veltrix", false, "MSALClient-1", true},
      {"another program's entry", "/opt/old/bin/new-veltrix", true, "msalclient-1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(dir_.path() / "config");
    refreshed_.clear();
    auto registration = make("/opt/a/bin/new-veltrix");
    if (c.entryExecutable) {
      ASSERT_TRUE(make(*c.entryExecutable).ensure().entryWritten);
      if (c.listed) {
        // A second call on the entry just written puts the scheme in before the call under test,
        // which then has nothing to write.
        ASSERT_TRUE(make(*c.entryExecutable).ensureScheme("msalclient-1").handledHere);
      }
      // The user's own additions survive as long as the entry starts us.
      writeFile(registration.entryPath(), readFile(registration.entryPath()) + "NoDisplay=true\n");
      // Drops the refreshes caused by the preparation, so the count below belongs to the tested
      // call alone.
      refreshed_.clear();
    }
    const auto outcome = registration.ensureScheme(c.scheme);
    EXPECT_EQ(outcome.entryWritten, c.written);
    EXPECT_TRUE(outcome.handledHere);
    EXPECT_EQ(refreshed_.size(), c.written ? 1u : 0u);
    EXPECT_EQ(desktopEntryExecutable(registration.entryPath()), fs::path("/opt/a/bin/new-veltrix"));
    EXPECT_EQ(mimeTypes(registration.entryPath()), both);
    // With no entry at the start the optional is empty and compares unequal, so nothing is
    // expected to be kept.
    const bool kept = c.entryExecutable == std::optional<std::string>("/opt/a/bin/new-veltrix");
    EXPECT_EQ(readFile(registration.entryPath()).find("NoDisplay=true") != std::string::npos, kept);

    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, mimeapps().c_str(), G_KEY_FILE_NONE, nullptr));
    // Looked up in lower case for each case: "MSALClient-1" has to be recorded as "msalclient-1",
    // since key file keys are case-sensitive.
    g_autofree gchar* value =
        g_key_file_get_string(file, "Default Applications", "x-scheme-handler/msalclient-1", nullptr);
    EXPECT_STREQ(value, "new-veltrix.desktop");
  }
  // The path does not depend on the executable, so any name serves to find it. What is validated
  // is the entry left by the last case.
  const std::string output = commandOutput("desktop-file-validate '" + make("/x").entryPath().string() + "'");
  EXPECT_EQ(output.find("error"), std::string::npos) << output;
}

// Listing and taking are separate results: the entry offers the program for the scheme, so the
// user may choose it, while the default stays with other.desktop and handledHere is false.
TEST_F(UrlSchemeRegistrationTest, ASchemeWithAnotherHandlerIsListedButNotTaken) {
  writeFile(mimeapps(), "[Default Applications]\nx-scheme-handler/msalclient-1=other.desktop\n");
  const auto outcome = make("/opt/a/bin/new-veltrix", "other.desktop").ensureScheme("msalclient-1");
  EXPECT_TRUE(outcome.entryWritten);
  EXPECT_FALSE(outcome.defaultRecorded);
  EXPECT_FALSE(outcome.handledHere);
  EXPECT_EQ(readFile(mimeapps()), "[Default Applications]\nx-scheme-handler/msalclient-1=other.desktop\n");
}

// The scheme comes from a client id the page names or from an
// administrator's redirect URI: no text may reach the key files as keys or
// list items of its own, nor take the browser's schemes.
TEST_F(UrlSchemeRegistrationTest, WhatIsNoSchemeOrTheBrowsersIsRefused) {
  writeFile(mimeapps(), "[Default Applications]\ntext/html=browser.desktop\n");
  const std::string before = readFile(mimeapps());
  // A semicolon would start another list item, an equals sign would end the key, and a newline
  // would start a line or group of its own. The explicit length of 6 keeps the NUL and the x after
  // it in the string. The last one is 4 + 124 = 128 characters long, one too many.
  const std::string kSchemes[] = {
      "",
      "1msal",
      "msal client",
      "msal;text/html",
      "msal\n[Default Applications]\nx-scheme-handler/https=new-veltrix.desktop",
      "msal=x",
      "msal/../x",
      std::string("msal\0x", 6),
      "https",
      "HTTP",
      "file",
      "msal" + std::string(124, 'a'),
  };
  for (const auto& scheme : kSchemes) {
    SCOPED_TRACE(scheme);
    const auto outcome = make("/opt/a/bin/new-veltrix").ensureScheme(scheme);
    EXPECT_FALSE(outcome.entryWritten);
    EXPECT_FALSE(outcome.handledHere);
    EXPECT_FALSE(fs::exists(make("/x").entryPath()));
    EXPECT_EQ(readFile(mimeapps()), before);
  }
  // The longest scheme accepted, 4 + 123 = 127 characters, shows that the refusal above was for
  // length and not for the letters.
  EXPECT_TRUE(make("/opt/a/bin/new-veltrix").ensureScheme("msal" + std::string(123, 'a')).handledHere);
}

// GIO, as `gio open` in the browser's redirect uses it, finds the program for
// the added scheme in the folders written, after the database's refresh.
TEST_F(UrlSchemeRegistrationTest, TheDesktopFindsTheProgramForTheAddedScheme) {
  const auto data = dir_.path() / "data";
  // GIO passes over an entry whose program does not exist.
  const auto program = dir_.path() / "tree 1/bin/new-veltrix";
  writeFile(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);
  // Built without make(), because this test needs the real database refresh instead of a note that
  // one was asked for.
  auto registration = UrlSchemeRegistration({
      .applicationsFolder = data / "applications",
      .mimeappsList = mimeapps(),
      .templateFile = templateFile(),
      .executable = program,
      .currentHandler = [](const std::string&) { return std::nullopt; },
      .refreshDatabase = [](const fs::path& folder) {
        EXPECT_EQ(std::system(("update-desktop-database -q '" + folder.string() + "'").c_str()), 0);
      },
  });
  ASSERT_TRUE(registration.ensureScheme("msalc7d1-2b").handledHere);
  EXPECT_NE(readFile(data / "applications/mimeinfo.cache").find("x-scheme-handler/msalc7d1-2b=new-veltrix.desktop"),
            std::string::npos);
  // Data and config point into the temporary tree and the system folders at nothing, so no entry
  // installed on the machine can answer in place of the one written here.
  const std::string env = "env XDG_DATA_HOME='" + data.string() + "' XDG_DATA_DIRS=/nonexistent XDG_CONFIG_HOME='" +
                          mimeapps().parent_path().string() + "' XDG_CONFIG_DIRS=/nonexistent ";
  const std::string output = commandOutput(env + "gio mime x-scheme-handler/msalc7d1-2b");
  // Only the first line states the default; the tool goes on to list other associations, which
  // could name the entry without it being the default.
  const std::string first = output.substr(0, output.find('\n'));
  EXPECT_TRUE(first.starts_with("Default application for ") && first.ends_with(": new-veltrix.desktop")) << output;
}

// Both items share one folder and therefore one entry file, like two copies of the program started
// in turn by the same user.
TEST(AutostartEntry, FollowsTheRunningExecutableOnlyWhileSwitchedOn) {
  test::ScopedTempDir dir;
  const auto folder = dir.path() / "autostart";
  XdgAutostartLoginItem old(folder, "/opt/old/bin/new-veltrix");
  XdgAutostartLoginItem current(folder, "/opt/new 2/bin/new-veltrix");
  EXPECT_FALSE(current.followExecutable());  // off: nothing written
  EXPECT_FALSE(fs::exists(current.entryPath()));

  std::string error;
  ASSERT_TRUE(old.setEnabled(true, error)) << error;
  EXPECT_TRUE(current.followExecutable());
  EXPECT_EQ(desktopEntryExecutable(current.entryPath()), fs::path("/opt/new 2/bin/new-veltrix"));
  // The entry now names this executable, so a second call finds nothing to change and returns
  // false.
  EXPECT_FALSE(current.followExecutable());

  writeFile(current.entryPath(), readFile(current.entryPath()) + "Hidden=true\n");
  // The old item is asked because the entry names the other path: were it still switched on, there
  // would be something to rewrite, so false can only come from the Hidden line.
  EXPECT_FALSE(old.followExecutable());  // switched off by the desktop
}

}  // namespace
}  // namespace veltrix
