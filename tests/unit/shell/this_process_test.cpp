#include "shell/this_process.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

// The identity read from the running process: test executables run without
// "--profile=" and from no program tree, so there are no shipped files (and
// never the working folder's).
TEST(ThisProcessTest, TestExecutablesRunWithoutProfileFromNoTree) {
  const auto identity = readThisProcessIdentity();
  EXPECT_EQ(identity.profile, std::nullopt);
  EXPECT_EQ(identity.displayName(), "New Veltrix");
  EXPECT_FALSE(identity.installTree);
  EXPECT_FALSE(identity.installTreeProblem.empty());
  EXPECT_TRUE(identity.resourceFolder().empty());
  EXPECT_EQ(identity.executable.filename(), "unit_shell");
}

}  // namespace
}  // namespace veltrix
