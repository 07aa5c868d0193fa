#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "documents_test_env.h"

namespace veltrix::test {
DesktopFixture* gDesktop = nullptr;
std::string gSelf;
}  // namespace veltrix::test

int main(int argc, char** argv) {
  veltrix::test::gSelf = argv[0];
  // A child writer of the kill test runs without the test framework.
  if (argc >= 2 && std::string(argv[1]) == veltrix::test::kWriterArgument) {
    return veltrix::test::runChildWriter(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  // GIO reads the XDG folders once, at its first use.
  veltrix::test::DesktopFixture desktop;
  desktop.install();
  veltrix::test::gDesktop = &desktop;
  return RUN_ALL_TESTS();
}
