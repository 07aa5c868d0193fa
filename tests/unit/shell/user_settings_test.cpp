/*
 * Checks how user settings are read from JSON, written back, and tied to a data file and a login
 * item. Most cases write text into a temporary folder, load it, and compare single fields or the
 * text that a save leaves behind. Reading is tolerant key by key, while writing has one exact
 * form, and the tests hold both sides to that. The login cases attach an autostart item to the
 * settings, toggle it through them, and read the desktop entry on disk.
 */
#include "appcore/user_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "appcore/login_item.h"
#include "foundation/config_file.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::readFile;
using test::ScopedTempDir;
using test::writeFile;

// The folder object ends with this call, so callers compare the returned fields and do not save
// the result.
UserSettings loadText(const std::string& text) {
  ScopedTempDir dir;
  writeFile(dir.path() / "settings.json", text);
  return UserSettings::load(dir.path() / "settings.json");
}

TEST(UserSettings, WholeFilesThatGiveDefaults) {
  // An empty file, text that is not JSON, valid JSON that is not an object, and an object cut off
  // in the middle: each must give defaults without an exception leaving load.
  static const char* const kTexts[] = {"", "not json", "[1, 2]", "\"text\"", "null", "{\"isMaximized\": tru"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    const UserSettings settings = loadText(text);
    EXPECT_EQ(settings.placement, WindowPlacementData{});
    EXPECT_FALSE(settings.isMaximized);
    EXPECT_EQ(settings.logLevel, LogLevel::info);
    EXPECT_FALSE(settings.ipcPort);
  }
  // A file that does not exist is treated like an unreadable one.
  ScopedTempDir dir;
  EXPECT_EQ(UserSettings::load(dir.path() / "missing.json").logLevel, LogLevel::info);
}

// Each row spoils one key; that key takes its default and every other key of
// the same file is still read.
TEST(UserSettings, EachKeyIsReadOnItsOwn) {
  // Each value here differs from its key's default (3 is error where the default is info, false is
  // set where the default is unset), so a key that silently fell back would show.
  const nlohmann::json good = {
      {"placementV2", {{"x", 10}, {"y", 20.5}, {"width", 800}, {"height", 600}}},
      {"isMaximized", true},
      {"alwaysOnTop", true},
      {"logLevel", 3},
      {"language", "de"},
      {"logToWebView", true},
      {"logWebConsole", true},
      {"lastPath", "/home/u/Documents"},
      {"ipcPort", 20110},
      {"allowDevTools", false},
      {"safeGraphics", true},
  };
  // The row without a key is the baseline in which all is read. The others cover wrong types,
  // numbers out of range and fractions; 1 and 0 do not pass for booleans, and 18446744073709551615
  // does not fit the signed 64-bit port field.
  static const struct {
    const char* key;
    const char* badValue;  // JSON text
  } kCases[] = {
      {nullptr, nullptr},
      {"placementV2", R"({"x": 1, "y": 2, "width": 3})"},
      {"placementV2", R"({"x": 1, "y": 2, "width": 3, "height": "4"})"},
      {"placementV2", "[1, 2, 3, 4]"},
      {"isMaximized", R"("yes")"},
      {"isMaximized", "1"},
      {"alwaysOnTop", "null"},
      {"logLevel", "7"},
      {"logLevel", "-1"},
      {"logLevel", "1.5"},
      {"logLevel", R"("3")"},
      {"language", "null"},
      {"language", "42"},
      {"logToWebView", R"("true")"},
      {"logWebConsole", "{}"},
      {"lastPath", "false"},
      {"ipcPort", R"("20110")"},
      {"ipcPort", "20110.5"},
      {"ipcPort", "18446744073709551615"},
      {"allowDevTools", "0"},
      {"safeGraphics", R"("yes")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key ? std::string(c.key) + " = " + c.badValue : "all good");
    nlohmann::json file = good;
    // Parsed rather than assigned as text, so that 7 arrives as a number and null as a JSON null.
    // The key stays in the file with a bad value; it is not left out.
    if (c.key) file[c.key] = nlohmann::json::parse(c.badValue);
    const UserSettings s = loadText(file.dump());
    // In the baseline row the null check stops first; building a std::string from a null pointer
    // would be undefined.
    const auto bad = [&](const char* key) { return c.key && std::string(c.key) == key; };
    // One missing or mistyped member voids the whole placement: x and y of 1 and 2 must not
    // survive beside a default height.
    EXPECT_EQ(s.placement, (bad("placementV2") ? WindowPlacementData{} : WindowPlacementData{10, 20.5, 800, 600}));
    EXPECT_EQ(s.isMaximized, !bad("isMaximized"));
    EXPECT_EQ(s.alwaysOnTop, !bad("alwaysOnTop"));
    EXPECT_EQ(s.logLevel, bad("logLevel") ? LogLevel::info : LogLevel::error);
    EXPECT_EQ(s.language, bad("language") ? std::nullopt : std::optional<std::string>("de"));
    EXPECT_EQ(s.logToWebView, !bad("logToWebView"));
    EXPECT_EQ(s.logWebConsole, !bad("logWebConsole"));
    EXPECT_EQ(s.lastPath, bad("lastPath") ? std::nullopt : std::optional<std::string>("/home/u/Documents"));
    EXPECT_EQ(s.ipcPort, bad("ipcPort") ? std::nullopt : std::optional<std::int64_t>(20110));
    EXPECT_EQ(s.allowDevTools, bad("allowDevTools") ? std::nullopt : std::optional<bool>(false));
    EXPECT_EQ(s.safeGraphics, bad("safeGraphics") ? std::nullopt : std::optional<bool>(true));
  }
}

TEST(UserSettings, WrittenSortedWithoutUnsetOrUnknownKeys) {
  ScopedTempDir dir;
  const auto path = dir.path() / "profile" / "New Veltrix.json";
  writeFile(dir.path() / "in.json", R"({"language": null, "futureKey": 1, "logLevel": 0, "isMaximized": true})");
  UserSettings settings = UserSettings::load(dir.path() / "in.json");
  settings.saveTo(path);  // the missing folder is created

  const std::string text = readFile(path);
  // ordered_json keeps the order of the file. Plain nlohmann::json sorts its keys itself and would
  // hide output that was not sorted.
  const auto written = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alwaysOnTop", "isMaximized", "logLevel", "logToWebView",
                                            "logWebConsole", "placementV2"}));
  EXPECT_EQ(written["logLevel"], 0);
  // The comparison above would also accept 0.0, since the JSON library compares numbers by value,
  // so the type is checked separately.
  EXPECT_TRUE(written["logLevel"].is_number_integer());
  // The placement has no unset state, unlike the optional fields, so it is written as zeros even
  // when the input never gave one.
  EXPECT_EQ(written["placementV2"], (nlohmann::json{{"height", 0}, {"width", 0}, {"x", 0}, {"y", 0}}));
  EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed

  settings.ipcPort = 20111;
  settings.language = "fr";
  settings.lastPath = "/tmp";
  settings.allowDevTools = true;
  settings.safeGraphics = false;
  settings.saveTo(path);
  const auto again = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(again["ipcPort"], 20111);
  EXPECT_TRUE(again["ipcPort"].is_number_integer());
  EXPECT_EQ(again["language"], "fr");

  const UserSettings reread = UserSettings::load(path);
  EXPECT_EQ(reread.ipcPort, 20111);
  EXPECT_EQ(reread.allowDevTools, true);
  EXPECT_EQ(reread.safeGraphics, false);  // written although false: unset means something else
  EXPECT_EQ(reread.lastPath, "/tmp");
  EXPECT_TRUE(reread.isMaximized);
  EXPECT_EQ(reread.logLevel, LogLevel::verbose);
}

// A save with nothing changed leaves the file alone (no new file, no flush to
// the disk); any change, and a file that held other text, is written.
TEST(UserSettings, ASaveWithNothingChangedWritesNothing) {
  ScopedTempDir dir;
  const auto path = dir.path() / "settings.json";
  // A save that writes puts a new file in place of the old one, so a changed inode number shows a
  // write. This stops working if saving ever rewrites the file in place. Zero means there is no
  // file.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  // Defaults loaded from a missing file must still be written by the first save, although no field
  // has changed since the load.
  UserSettings first = UserSettings::load(path);  // no file yet
  first.save();
  ASSERT_NE(inode(), ino_t{0});
  const ino_t written = inode();
  first.save();
  EXPECT_EQ(inode(), written);

  // A fresh object has saved nothing itself, so it can skip the write only by knowing what the
  // file held when it was loaded.
  UserSettings settings = UserSettings::load(path);  // the next start reads what the last wrote
  settings.save();
  EXPECT_EQ(inode(), written);
  settings.placement.x = 40;
  settings.save();
  EXPECT_NE(inode(), written);
  EXPECT_EQ(UserSettings::load(path).placement.x, 40);

  // Same settings, other text (another program's spacing, an unknown key):
  // written in our own form.
  writeFile(path, R"({"futureKey": 1, "placementV2": {"x": 40, "y": 0, "width": 0, "height": 0}})");
  // The loaded fields equal those in the file, so comparing fields would skip this save. The
  // comparison has to be with the file's text.
  UserSettings spaced = UserSettings::load(path);
  spaced.save();
  EXPECT_EQ(readFile(path), ConfigFile<UserSettings>::render(spaced));
}

// The process's settings live in its profile's data folder and start at
// login through the autostart folder of its own environment, not the
// environment the test runs in.
TEST(UserSettings, TheProcessesFileAndLoginItemFollowItsIdentity) {
  ScopedTempDir dir;
  auto identity = test::identityUnder(dir.path(), "work");
  // Set before loading, because this path ends up in the Exec line of the autostart entry checked
  // below.
  identity.executable = "/opt/new-veltrix/bin/new-veltrix";
  UserSettings settings = UserSettings::loadForProcess(identity);
  const auto file = dir.path() / "data/New Veltrix/work/New Veltrix.json";
  EXPECT_EQ(settings.file(), file);
  settings.alwaysOnTop = true;
  settings.save();
  EXPECT_TRUE(UserSettings::load(file).alwaysOnTop);

  settings.setStartWithLogin(true);
  const std::string entry = readFile(dir.path() / "config/autostart/new-veltrix.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/new-veltrix/bin/new-veltrix\"\n"), std::string::npos) << entry;

  // Settings made without a file are never written anywhere, and without a
  // login item they do not start at login.
  UserSettings unbound;
  EXPECT_TRUE(unbound.file().empty());
  unbound.save();
  unbound.setStartWithLogin(true);
  EXPECT_FALSE(unbound.startWithLogin());
}

TEST(LoginItem, XdgAutostartEntry) {
  ScopedTempDir dir;
  const auto folder = dir.path() / "config" / "autostart";
  // The space and the quotes in the path exercise the escaping of the Exec line.
  auto item = std::make_shared<XdgAutostartLoginItem>(folder, "/opt/odd \"path\"/new-veltrix");
  UserSettings settings;
  settings.setLoginItem(item);

  EXPECT_FALSE(settings.startWithLogin());
  settings.setStartWithLogin(true);
  EXPECT_TRUE(settings.startWithLogin());
  const std::string entry = readFile(folder / "new-veltrix.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  // Each inner quote needs a backslash for Exec quoting, and that backslash is doubled by the
  // escaping of desktop entry strings. The file therefore holds two backslashes before the quote,
  // which this literal spells as four plus an escaped quote.
  EXPECT_NE(entry.find("Exec=\"/opt/odd \\\\\"path\\\\\"/new-veltrix\"\n"), std::string::npos) << entry;

  // An entry that the desktop switched off counts as off.
  writeFile(folder / "new-veltrix.desktop", entry + "Hidden=true\n");
  EXPECT_FALSE(settings.startWithLogin());
  // Switching on must replace the hidden entry; finding that a file is already there is not
  // enough.
  settings.setStartWithLogin(true);
  EXPECT_TRUE(settings.startWithLogin());

  settings.setStartWithLogin(false);
  EXPECT_FALSE(settings.startWithLogin());
  EXPECT_FALSE(std::filesystem::exists(folder / "new-veltrix.desktop"));
}

TEST(LoginItem, FailureIsLoggedAndChangesNothing) {
  ScopedTempDir dir;
  // With a regular file in the folder's place, creating config/autostart fails even for root,
  // which a test based on permissions could not promise.
  test::writeFile(dir.path() / "config", "a file where the folder should be");
  auto item = std::make_shared<XdgAutostartLoginItem>(dir.path() / "config" / "autostart", "/usr/bin/new-veltrix");
  UserSettings settings;
  settings.setLoginItem(item);

  std::mutex mutex;
  std::vector<std::string> lines;
  // The handler refers to the locals above and locks because it may be called from another thread.
  Log().setWebConsoleHandler([&](LogLevel, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  settings.setStartWithLogin(true);
  // The flush comes first so that the line is delivered before the handler is taken away. The
  // handler must be gone before the mutex and the vector go out of scope, and the checks below
  // then read the lines without a lock.
  Log().flush();
  Log().setWebConsoleHandler({});

  EXPECT_FALSE(settings.startWithLogin());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to toggle Login Item: ")) << lines[0];
}

}  // namespace
}  // namespace veltrix
