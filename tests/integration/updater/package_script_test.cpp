// Guards the key that scripts/package.sh builds into a release: every run
// names it to CMake, so that a build folder that made a signed release
// before does not keep that key (CMake's cache would) in a build without
// one. CMake stands in as a stub that records its arguments.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/test_support.h"

namespace veltrix::test {
namespace {
namespace fs = std::filesystem;

class PackageScriptTest : public ::testing::Test {
 public:
  PackageScriptTest() {
    // The script works from the folder above its own: a copy in a tree of
    // its own keeps the source tree out of it.
    fs::create_directories(tree() / "scripts");
    fs::create_directories(tree() / "tests" / "fixtures" / "update");
    fs::copy_file(VELTRIX_PACKAGE_SCRIPT, tree() / "scripts" / "package.sh");
    fs::copy_file(VELTRIX_UPDATE_KEYS "/test-release-key.pub.pem",
                  tree() / "tests" / "fixtures" / "update" / "test-release-key.pub.pem");
    writeFile(tree() / "VERSION", "3.0.0.0\n");
    fs::create_directories(dir_.path() / "bin");
    writeFile(dir_.path() / "bin" / "cmake", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + calls().string() + "'\nexit 1\n");
    fs::permissions(dir_.path() / "bin" / "cmake", fs::perms(0755));
  }

  fs::path tree() const { return dir_.path() / "tree"; }
  fs::path calls() const { return dir_.path() / "cmake-args"; }

  std::vector<std::string> configureArguments(const std::string& options) {
    fs::remove(calls());
    const std::string command = "PATH='" + (dir_.path() / "bin").string() + "':/usr/bin:/bin bash '" +
                                (tree() / "scripts" / "package.sh").string() + "' " + options + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);  // the stub fails the configure step
    std::vector<std::string> args;
    std::istringstream lines(fs::exists(calls()) ? readFile(calls()) : "");
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }

  ScopedTempDir dir_;
};

TEST_F(PackageScriptTest, EveryRunNamesTheReleaseKey) {
  const auto unsignedRun = configureArguments("");
  ASSERT_FALSE(unsignedRun.empty());
  EXPECT_NE(std::find(unsignedRun.begin(), unsignedRun.end(), "-DVELTRIX_UPDATE_PUBLIC_KEY="), unsignedRun.end())
      << ::testing::PrintToString(unsignedRun);

  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + (dir_.path() / "release.pem").string() + "'")
                            .c_str()),
            0);
  const auto signedRun = configureArguments("--sign-key '" + (dir_.path() / "release.pem").string() + "'");
  const std::string expected = "-DVELTRIX_UPDATE_PUBLIC_KEY=" + (tree() / "build-release" / "release-key.pub.pem").string();
  EXPECT_NE(std::find(signedRun.begin(), signedRun.end(), expected), signedRun.end())
      << ::testing::PrintToString(signedRun);
  EXPECT_EQ(std::count_if(signedRun.begin(), signedRun.end(),
                          [](const std::string& a) { return a.rfind("-DVELTRIX_UPDATE_PUBLIC_KEY", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace veltrix::test
