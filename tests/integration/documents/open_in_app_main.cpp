#include <gtest/gtest.h>

#include "open_in_app_desktop.h"

namespace veltrix::test {
OpenInAppDesktopFixture* gOpenDesktop = nullptr;
}  // namespace veltrix::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GIO reads the XDG folders once, at its first use.
  veltrix::test::OpenInAppDesktopFixture desktop;
  desktop.install();
  veltrix::test::gOpenDesktop = &desktop;
  return RUN_ALL_TESTS();
}
