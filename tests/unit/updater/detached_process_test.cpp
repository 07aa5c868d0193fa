// The update installer is started detached, and like every program the
// application starts it gets the soft open-file limit the application was
// started with, not the one raised for the local server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/open_file_limit_support.h"
#include "support/test_support.h"
#include "updater/update_installer.h"

namespace veltrix::updater {
namespace {

TEST(DetachedProcessTest, GetsTheOriginalOpenFileLimit) {
  const std::string limit = test::startWithLowOpenFileLimit();
  test::ScopedTempDir dir;
  const std::filesystem::path seen = dir.path() / "limit.txt";
  const std::filesystem::path done = dir.path() / "done";
  std::string error;
  ASSERT_TRUE(spawnDetachedProcess(
      {"/bin/sh", "-c", "ulimit -n > '" + seen.string() + "'; mv '" + seen.string() + "' '" + done.string() + "'"},
      &error))
      << error;
  ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(done); }));
  EXPECT_EQ(test::readFile(done), limit);
}

}  // namespace
}  // namespace veltrix::updater
