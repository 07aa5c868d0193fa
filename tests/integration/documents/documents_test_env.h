#pragma once

#include <string>

namespace veltrix::test {

class DesktopFixture;

// The private desktop GIO sees in this process.
extern DesktopFixture* gDesktop;
// This executable, started again as the child writer.
extern std::string gSelf;

inline constexpr const char* kWriterArgument = "--child-writer";
// <self> --child-writer <target> <records folder>: writes chunks into a
// staged grant of <target>, with its partial file on record in <records
// folder>, printing "chunk <n>" after each, until it is killed.
int runChildWriter(int argc, char** argv);

}  // namespace veltrix::test
