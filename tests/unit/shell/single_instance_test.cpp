#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appcore/profile_identifier.h"
#include "shell/single_instance_bus.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::readFile;
using test::ScopedTempDir;
using test::writeFile;

// The id of a process that has ended.
pid_t deadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(SingleInstance, NamesPerProfile) {
  EXPECT_EQ(SingleInstance(std::nullopt, std::nullopt).lockFileName(), "com.veltrix.desktop.lock");
  EXPECT_EQ(SingleInstance(std::nullopt, "work").lockFileName(), "com.veltrix.desktop.lock.work");
  EXPECT_EQ(instanceBusName(std::nullopt), "com.veltrix.desktop");
  EXPECT_EQ(instanceBusName("work"), "com.veltrix.desktop.profile_work");
  EXPECT_EQ(instanceBusName("my-work_2"), "com.veltrix.desktop.profile_my_2dwork_5f2");
  EXPECT_EQ(instanceBusName("\xC3\xA9t\xC3\xA9"), "com.veltrix.desktop.profile__c3_a9t_c3_a9");
  // 64 characters of four bytes each would not fit a bus name.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xF0\x9D\x90\x80";
  const std::string name = instanceBusName(wide);
  EXPECT_TRUE(name.starts_with("com.veltrix.desktop.profile_sha256_")) << name;
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(g_dbus_is_name(name.c_str()));
  EXPECT_TRUE(g_dbus_is_name(instanceBusName("my-work_2").c_str()));
}

TEST(SingleInstance, ProfileWebDataIdentifier) {
  EXPECT_EQ(profileIdentifierText("work"), "4B861CD4-C339-5877-AF90-9C9296076BC8");
  EXPECT_EQ(profileIdentifierText("travail"), "765FBD73-7DC2-5FE3-B68D-1CCFE97A726F");
}

TEST(SingleInstance, TakesTheLockAndWritesItsPid) {
  ScopedTempDir dir;
  SingleInstance instance(dir.path(), "work");
  ASSERT_TRUE(instance.acquireLock());
  EXPECT_GE(instance.lockFileDescriptor(), 0);
  const auto path = dir.path() / "com.veltrix.desktop.lock.work";
  EXPECT_EQ(readFile(path), std::to_string(getpid()));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(instance.readPidFromLockFile(), getpid());

  instance.releaseLock();
  EXPECT_EQ(instance.lockFileDescriptor(), -1);
  EXPECT_FALSE(std::filesystem::exists(path));
  instance.releaseLock();  // harmless twice
}

// A lock that is held refuses, whatever the file says; a lock that nobody
// holds is free, whatever the file says.
TEST(SingleInstance, LivenessIsTheLockNotThePid) {
  static const struct {
    const char* name;
    std::function<std::string()> content;
  } kLeftovers[] = {
      {"a process that has ended", [] { return std::to_string(deadPid()); }},
      {"a live process that holds no lock (a reused id)", [] { return " " + std::to_string(getppid()) + "\n"; }},
      {"letters", [] { return std::string("abc"); }},
      {"nothing", [] { return std::string(); }},
  };
  for (const auto& c : kLeftovers) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    writeFile(dir.path() / "com.veltrix.desktop.lock", c.content());
    SingleInstance instance(dir.path(), std::nullopt);
    ASSERT_TRUE(instance.acquireLock());
    EXPECT_EQ(readFile(dir.path() / "com.veltrix.desktop.lock"), std::to_string(getpid()));
  }

  ScopedTempDir dir;
  SingleInstance running(dir.path(), std::nullopt);
  ASSERT_TRUE(running.acquireLock());
  SingleInstance second(dir.path(), std::nullopt);
  EXPECT_FALSE(second.acquireLock());
  EXPECT_EQ(second.lockFileDescriptor(), -1);
  // The refused instance leaves the running one's file alone.
  second.releaseLock();
  EXPECT_EQ(readFile(dir.path() / "com.veltrix.desktop.lock"), std::to_string(getpid()));
  // Another profile has a lock of its own.
  SingleInstance otherProfile(dir.path(), "work");
  EXPECT_TRUE(otherProfile.acquireLock());

  running.releaseLock();
  EXPECT_TRUE(second.acquireLock());
}

TEST(SingleInstance, UnusableFolderRunsUnlocked) {
  SingleInstance noFolder(std::nullopt, std::nullopt);
  EXPECT_TRUE(noFolder.acquireLock());
  EXPECT_EQ(noFolder.lockFileDescriptor(), -1);

  ScopedTempDir dir;
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "com.veltrix.desktop.lock");
  SingleInstance symlinked(dir.path(), std::nullopt);
  EXPECT_TRUE(symlinked.acquireLock());
  EXPECT_EQ(symlinked.lockFileDescriptor(), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(SingleInstance, ReadPidFromLockFile) {
  static const struct {
    const char* content;
    std::optional<std::int32_t> pid;
  } kCases[] = {
      {"4242", 4242},     {" 4242 \n", 4242}, {"+17", 17},       {"-5", -5},
      {"", std::nullopt}, {" \n", std::nullopt}, {"42a", std::nullopt}, {"4 2", std::nullopt},
      {"2147483648", std::nullopt}, {"\xFF\xFE", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    ScopedTempDir dir;
    writeFile(dir.path() / "com.veltrix.desktop.lock", c.content);
    EXPECT_EQ(SingleInstance(dir.path(), std::nullopt).readPidFromLockFile(), c.pid);
  }
  ScopedTempDir dir;
  EXPECT_EQ(SingleInstance(dir.path(), std::nullopt).readPidFromLockFile(), std::nullopt);
}

}  // namespace
}  // namespace veltrix
