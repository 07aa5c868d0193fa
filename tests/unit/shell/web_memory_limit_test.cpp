// The web processes' memory ceiling: the default from the machine's memory,
// the administrator's setting, and values that must not set it.

#include <gtest/gtest.h>

#include "appcore/web_memory_limit.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

TEST(WebMemoryLimitTest, DefaultFollowsTheMachine) {
  static constexpr struct {
    std::uint64_t memory;
    unsigned ceiling;
  } kCases[] = {
      {0, 2048},               // unknown
      {kGiB, 512},             // half of a small machine
      {3 * kGiB / 2, 768},
      {4 * kGiB, 1024},
      {8 * kGiB, 2048},
      {16 * kGiB, 4096},
      {256 * kGiB, 4096},      // capped
      {256ULL * 1024 * 1024, 512},  // never below the minimum
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.memory);
    EXPECT_EQ(defaultWebMemoryLimitMiB(c.memory), c.ceiling);
    EXPECT_EQ(webMemoryLimit(std::nullopt, c.memory).ceilingMiB, c.ceiling);
  }
}

TEST(WebMemoryLimitTest, SettingWithinRangeElseTheDefaultAndWhy) {
  static constexpr struct {
    const char* value;
    unsigned ceiling;  // with 8 GiB of memory
    bool taken;
  } kCases[] = {
      {"1536", 1536, true},
      {" 640 ", 640, true},
      {"512", 512, true},
      {"8192", 8192, true},
      {"8193", 2048, false},  // more than the machine has
      {"511", 2048, false},
      {"0", 2048, false},
      {"-512", 2048, false},
      {"1e3", 2048, false},
      {"512MB", 2048, false},
      {"", 2048, false},
      {"99999999999999999999999", 2048, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    std::string problem;
    const auto limit = webMemoryLimit(std::string(c.value), 8 * kGiB, &problem);
    EXPECT_EQ(limit.ceilingMiB, c.ceiling);
    EXPECT_EQ(limit.fromSetting, c.taken);
    EXPECT_EQ(problem.empty(), c.taken) << problem;
    if (!c.taken) EXPECT_NE(problem.find("WebMemoryLimit"), std::string::npos);
  }
  // WebKit ends the process below the ceiling, which counts all it holds:
  // room for the rest is a fifth of the ceiling, at least 256 MiB.
  EXPECT_EQ(webMemoryLimit(std::string("640"), 8 * kGiB).endsAtMiB(), 384u);
  EXPECT_EQ(webMemoryLimit(std::string("4000"), 8 * kGiB).endsAtMiB(), 3200u);
}

TEST(WebMemoryLimitTest, MemTotalFromMeminfo) {
  test::ScopedTempDir dir;
  const auto file = dir.path() / "meminfo";
  test::writeFile(file, "MemFree:         1000 kB\nMemTotal:       16318008 kB\nSwapTotal: 0 kB\n");
  EXPECT_EQ(memTotalBytes(file), 16318008ULL * 1024);
  test::writeFile(file, "MemTotal: lots\n");
  EXPECT_EQ(memTotalBytes(file), 0u);
  EXPECT_EQ(memTotalBytes(dir.path() / "none"), 0u);
  EXPECT_GT(memTotalBytes(), 0u);
}

}  // namespace
}  // namespace veltrix
