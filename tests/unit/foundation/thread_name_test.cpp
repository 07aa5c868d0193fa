// Threads carry names that top -H and perf can show: the kernel keeps only 15
// bytes, so a cut must keep the name valid UTF-8 and keep a thread's number.
#include "foundation/thread_name.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/serial_queue.h"

namespace veltrix {
namespace {

std::string nameOfThreadRunning(const std::string& name) {
  std::string seen;
  startNamedThread(name, [&seen] { seen = thisThreadName(); }).join();
  return seen;
}

TEST(ThreadName, NamesAreCutToWhatTheKernelKeeps) {
  static const struct {
    const char* given;
    const char* shown;
  } kCases[] = {
      {"keys", "keys"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
      // Never half of a character: "ü" is two bytes, and would be cut
      // through at byte 15.
      {"fourteen-bytes\xc3\xbc", "fourteen-bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(nameOfThreadRunning(c.given), c.shown);
  }
}

TEST(ThreadName, NumberedNamesKeepTheirNumber) {
  EXPECT_EQ(numberedThreadName("http-io", 1), "http-io-1");
  EXPECT_EQ(numberedThreadName("a-very-long-pool-name", 12), "a-very-long-12");
  EXPECT_EQ(nameOfThreadRunning(numberedThreadName("a-very-long-pool-name", 12)), "a-very-long-12");
}

TEST(ThreadName, SerialQueuesNameTheirThreadAfterTheirLabel) {
  SerialQueue queue("com.veltrix.auth.store");
  std::string seen;
  queue.post([&seen] { seen = thisThreadName(); });
  queue.sync();
  EXPECT_EQ(seen, "auth.store");
}

}  // namespace
}  // namespace veltrix
