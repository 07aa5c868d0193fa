#include "appcore/graphics_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "appcore/user_settings.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using test::ScopedTempDir;
using test::readFile;
using test::writeFile;
using Variables = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kVersion = "2.50.6";

EnvironmentLookup tableEnvironment(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const std::string& name) -> std::optional<std::string> {
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// Every way into safe graphics and the NVIDIA check, through what start-up
// reads: a stand-in for the driver's file, the environment, the arguments,
// the settings file and the mark.
TEST(GraphicsMode, ChoiceFollowsDriverVariableSettingOptionAndMark) {
  enum Setting { unset, on, off, garbage };
  static constexpr struct {
    bool driver;
    const char* dmabufVariable;  // null: not set
    Setting setting;
    bool option;
    bool marked;
    SafeGraphicsCause cause;
    bool dmabufOnly;
    bool armed;
    bool markKept;
  } kCases[] = {
      // The NVIDIA check alone: only the DMABUF renderer, and only when the
      // user left its variable alone (any value, "0" and "" too).
      {false, nullptr, unset, false, false, SafeGraphicsCause::none, false, true, false},
      {true, nullptr, unset, false, false, SafeGraphicsCause::none, true, true, false},
      {true, "0", unset, false, false, SafeGraphicsCause::none, false, true, false},
      {true, "", unset, false, false, SafeGraphicsCause::none, false, true, false},
      {false, "1", unset, false, false, SafeGraphicsCause::none, false, true, false},
      {true, nullptr, garbage, false, false, SafeGraphicsCause::none, true, true, false},
      // The option, whatever else holds.
      {false, nullptr, unset, true, false, SafeGraphicsCause::option, false, false, false},
      {true, "0", off, true, false, SafeGraphicsCause::option, false, false, false},
      {true, nullptr, on, true, true, SafeGraphicsCause::option, false, false, true},
      // The setting.
      {false, nullptr, on, false, false, SafeGraphicsCause::setting, false, false, false},
      {true, "0", on, false, true, SafeGraphicsCause::setting, false, false, true},
      {true, nullptr, off, false, false, SafeGraphicsCause::none, true, false, false},
      // The mark of an earlier start; a setting of false removes it.
      {false, nullptr, unset, false, true, SafeGraphicsCause::earlierFailures, false, false, true},
      {true, "0", unset, false, true, SafeGraphicsCause::earlierFailures, false, false, true},
      {false, nullptr, off, false, true, SafeGraphicsCause::none, false, false, false},
      {true, nullptr, off, false, true, SafeGraphicsCause::none, true, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "driver " << c.driver << " variable "
                                    << (c.dmabufVariable ? c.dmabufVariable : "(unset)") << " setting " << c.setting
                                    << " option " << c.option << " marked " << c.marked);
    ScopedTempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path driver = dir.path() / "proc" / "driver" / "nvidia" / "version";
    if (c.driver) writeFile(driver, "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.183.01\n");
    std::map<std::string, std::string> env{{"HOME", dir.path().string()}};
    if (c.dmabufVariable) env[kDmabufRendererVariable] = c.dmabufVariable;
    if (c.setting == on) writeFile(UserSettings::filePathIn(data), R"({"safeGraphics": true})");
    if (c.setting == off) writeFile(UserSettings::filePathIn(data), R"({"safeGraphics": false})");
    if (c.setting == garbage) writeFile(UserSettings::filePathIn(data), R"({"safeGraphics": "yes")");
    const SafeGraphicsMark mark(data);
    if (c.marked) {
      ASSERT_TRUE(mark.set(kVersion));
    }
    std::vector<std::string> arguments{"new-veltrix", "--profile=work"};
    if (c.option) arguments.emplace_back(kSafeGraphicsOption);

    const GraphicsChoice choice = chooseGraphics(readGraphicsFacts(
        arguments, tableEnvironment(env), data, kVersion, {dir.path() / "sys/module/nvidia", driver}));
    EXPECT_EQ(choice.safe, c.cause);
    EXPECT_EQ(choice.dmabufOnly, c.dmabufOnly);
    EXPECT_EQ(choice.fallbackArmed, c.armed);
    EXPECT_EQ(fs::exists(mark.file()), c.markKept);
    if (choice.safeGraphics()) {
      EXPECT_EQ(choice.environment(),
                (Variables{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}));
      EXPECT_TRUE(choice.logLine().starts_with("Graphics: safe mode")) << choice.logLine();
    } else if (c.dmabufOnly) {
      EXPECT_EQ(choice.environment(), (Variables{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}));
      EXPECT_EQ(choice.logLine(), "Graphics: the NVIDIA driver is loaded; the DMABUF renderer is off");
    } else {
      EXPECT_TRUE(choice.environment().empty());
      EXPECT_EQ(choice.logLine(), "");
    }
  }
}

// The driver's module folder counts as much as its /proc file; the real
// markers name both.
TEST(GraphicsMode, AnyDriverMarkerCounts) {
  ScopedTempDir dir;
  const fs::path module = dir.path() / "sys" / "module" / "nvidia";
  const std::vector<fs::path> markers{dir.path() / "proc/driver/nvidia/version", module};
  EXPECT_FALSE(nvidiaDriverLoaded(markers));
  fs::create_directories(module);
  EXPECT_TRUE(nvidiaDriverLoaded(markers));
  EXPECT_FALSE(nvidiaDriverLoaded({}));
  EXPECT_EQ(nvidiaDriverMarkers(), (std::vector<fs::path>{"/proc/driver/nvidia/version", "/sys/module/nvidia"}));
}

// Only the option itself counts: not a value glued to it, not the program
// path, not a URL that holds it.
TEST(GraphicsMode, OnlyTheExactOptionCounts) {
  static constexpr struct {
    const char* argument;
    bool counts;
  } kCases[] = {
      {"--safe-graphics", true},
      {"--safe-graphics=0", false},
      {"--Safe-Graphics", false},
      {"-safe-graphics", false},
      {"quorvaledesktop://startserver?x=--safe-graphics", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(hasSafeGraphicsOption({"new-veltrix", c.argument}), c.counts);
  }
  EXPECT_FALSE(hasSafeGraphicsOption({"--safe-graphics"}));  // the program path
}

// The mark holds only for the WebKitGTK it was made under; whatever else
// sits at its name (another version, a hand-made or damaged file, a huge
// one, a link elsewhere, a folder) does not hold, and a file or link there
// is removed without touching what a link points at.
TEST(SafeGraphicsMark, HoldsOnlyForItsOwnVersion) {
  ScopedTempDir dir;
  const fs::path data = dir.path() / "data";
  const SafeGraphicsMark mark(data);
  EXPECT_FALSE(mark.holdsFor(kVersion));  // none yet
  ASSERT_TRUE(mark.set(kVersion));
  EXPECT_EQ(mark.file(), data / "safe-graphics.json");
  struct stat info {};
  ASSERT_EQ(::stat(mark.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(mark.holdsFor(kVersion));
  EXPECT_TRUE(mark.holdsFor(kVersion));  // reading keeps it

  const fs::path victim = dir.path() / "victim.json";
  writeFile(victim, R"({"webkit": "2.50.6"})");
  static constexpr struct {
    const char* name;
    const char* content;  // null: see below
  } kCases[] = {
      {"another version", R"({"webkit": "2.48.1"})"},
      {"no version", R"({"reason": "hand-made"})"},
      {"empty", ""},
      {"cut short", R"({"webkit": "2.5)"},
      {"not JSON", "1"},
      {"a number for the version", R"({"webkit": 2.5})"},
      {"huge", nullptr},
      {"link", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      writeFile(mark.file(), c.content);
    } else if (std::string(c.name) == "huge") {
      writeFile(mark.file(), R"({"webkit": "2.50.6", "pad": ")" + std::string(1 << 20, 'x') + "\"}");
    } else {
      fs::create_symlink(victim, mark.file());
    }
    EXPECT_FALSE(mark.holdsFor(kVersion));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mark.file())));
  }
  EXPECT_EQ(readFile(victim), R"({"webkit": "2.50.6"})");

  writeFile(mark.file() / "inside", "a folder that is not empty");
  EXPECT_FALSE(mark.holdsFor(kVersion));
  EXPECT_FALSE(mark.set(kVersion));  // a folder in the way: not written, and said so
}

// A writer killed at any moment leaves the previous mark whole, never a
// mix or a cut-off file that would no longer read as a mark.
TEST(SafeGraphicsMark, AWriterKilledMidWayLeavesAWholeMark) {
  ScopedTempDir dir;
  const SafeGraphicsMark mark(dir.path());
  ASSERT_TRUE(mark.set(kVersion));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) mark.set(kVersion);
    }
    // Killed while it writes: after some of its writes have landed, at
    // whatever step the next one is.
    const auto before = fs::last_write_time(mark.file());
    ASSERT_TRUE(test::waitFor([&] { return fs::last_write_time(mark.file()) != before; }));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(nlohmann::json::parse(readFile(mark.file())), (nlohmann::json{{"webkit", kVersion}}));
    EXPECT_TRUE(mark.holdsFor(kVersion));
  }
}

}  // namespace
}  // namespace veltrix
