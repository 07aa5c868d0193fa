/*
 * Checks the 64-byte block through which an application and its monitor share crash state by
 * mapping one file. CrashShared::map creates or opens the file, the record functions and
 * storeHeartbeat write to the block, and the load functions read it, here also through a second
 * mapping. Later tests use plain blocks in memory, since the rules on which state may replace
 * which do not depend on a file. The raw numbers 0 to 3 stand for running, exiting, crashed and
 * restartRequested.
 */
#include "crash/crash_state_block.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "support/test_support.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using test::ScopedTempDir;

TEST(CrashStateBlockTest, CreateMakes64ZeroBytesWithOwnerOnlyMode) {
  ScopedTempDir dir;
  const fs::path path = dir.path() / "monitor-1.state";
  // Longer than the block, so a size of 64 and zeros throughout show that the old content was
  // dropped and the file then extended.
  test::writeFile(path, std::string(100, 'x'));  // a stale file is truncated
  CrashStateBlock* block = CrashShared::map(path, true);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(fs::file_size(path), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file existed already; a fresh one is created 0600.
  const fs::path fresh = dir.path() / "monitor-2.state";
  ASSERT_NE(CrashShared::map(fresh, true), nullptr);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // st_mode also carries the file type, hence the mask for the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::readFile(path), std::string(64, '\0'));
}

TEST(CrashStateBlockTest, SharedBetweenMappingsInNativeLayout) {
  ScopedTempDir dir;
  const fs::path path = dir.path() / "monitor-1.state";
  CrashStateBlock* app = CrashShared::map(path, true);
  // This must come second: without the create flag, map needs a file that already has its full
  // size.
  CrashStateBlock* monitor = CrashShared::map(path, false);
  ASSERT_NE(app, nullptr);
  ASSERT_NE(monitor, nullptr);
  // All eight bytes differ, so a swapped or half-written value could not pass for the right one.
  storeHeartbeat(*app, 0x0102030405060708ULL);
  recordFatalSignal(*app, 11);
  EXPECT_EQ(loadState(*monitor), CrashState::crashed);
  EXPECT_EQ(loadSignal(*monitor), 11);
  EXPECT_EQ(loadHeartbeat(*monitor), 0x0102030405060708ULL);

  // The bytes on disk: state at 0, previous state at 4, signal at 8,
  // heartbeat at 16, zeros elsewhere.
  const std::string bytes = test::readFile(path);
  ASSERT_EQ(bytes.size(), 64u);
  std::uint32_t state, previous;
  std::int32_t signal;
  std::uint64_t heartbeat;
  // memcpy because the string's bytes need not be aligned for these types. The values are read in
  // the machine's own byte order, as they were stored.
  std::memcpy(&state, bytes.data() + 0, 4);
  std::memcpy(&previous, bytes.data() + 4, 4);
  std::memcpy(&signal, bytes.data() + 8, 4);
  std::memcpy(&heartbeat, bytes.data() + 16, 8);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(signal, 11);
  EXPECT_EQ(heartbeat, 0x0102030405060708ULL);
  // Bytes 12 to 15 are the gap that puts the 8-byte heartbeat at 16; it ends at 24, leaving 64 -
  // 24 = 40 bytes.
  EXPECT_EQ(bytes.substr(12, 4), std::string(4, '\0'));
  EXPECT_EQ(bytes.substr(24), std::string(40, '\0'));
}

TEST(CrashStateBlockTest, OpenWithoutCreateFailsOnMissingOrShortFile) {
  ScopedTempDir dir;
  EXPECT_EQ(CrashShared::map(dir.path() / "missing.state", false), nullptr);
  // A failed open must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "missing.state"));
  // One byte less than the block is already too short.
  test::writeFile(dir.path() / "short.state", std::string(63, '\0'));
  EXPECT_EQ(CrashShared::map(dir.path() / "short.state", false), nullptr);
  // Creating covers the file, not the folder it lies in.
  EXPECT_EQ(CrashShared::map(dir.path() / "no-folder" / "x.state", true), nullptr);
}

TEST(CrashStateBlockTest, OddStateValuesReadAsRunning) {
  static constexpr struct {
    std::uint32_t raw;
    CrashState read;
  } kCases[] = {
      {0, CrashState::running}, {1, CrashState::exiting},    {2, CrashState::crashed},
      {3, CrashState::restartRequested}, {4, CrashState::running}, {7, CrashState::running},
      {9, CrashState::running}, {0xFFFFFFFF, CrashState::running},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    CrashStateBlock block{};
    block.state = c.raw;
    block.previousState = c.raw;
    EXPECT_EQ(loadState(block), c.read);
    EXPECT_EQ(loadPreviousState(block), c.read);
    // Only the raw reader tells 7 from 0; the other two fold unknown numbers into running.
    EXPECT_EQ(loadRawState(block), c.raw);
  }
}

TEST(CrashStateBlockTest, WritersKeepTheirRules) {
  static constexpr struct {
    const char* name;
    std::uint32_t before;
    bool exitingWrites;
    std::uint32_t afterSignal;  // state after a fatal signal
  } kCases[] = {
      {"running", 0, true, 2},
      {"exiting", 1, false, 2},
      {"crashed", 2, false, 2},
      {"restartRequested", 3, false, 2},
      {"seven reads as running", 7, true, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CrashStateBlock block{};
    block.state = c.before;
    // Exiting is written only over a state that reads as running, so it cannot cover up a crash or
    // a restart request.
    EXPECT_EQ(recordExiting(block), c.exitingWrites);
    EXPECT_EQ(block.state, c.exitingWrites ? 1u : c.before);

    // A second block, because recordExiting may have changed the first.
    CrashStateBlock crash{};
    crash.state = c.before;
    recordFatalSignal(crash, 7);
    EXPECT_EQ(crash.state, c.afterSignal);
    if (c.before != 2) {
      // The previous state is kept raw: a 7 stays 7 here and becomes running only when loaded.
      EXPECT_EQ(crash.previousState, c.before);
      EXPECT_EQ(crash.signal, 7);
    } else {
      EXPECT_EQ(crash.signal, 0);  // an earlier crash is never written over
    }
  }
}

TEST(CrashStateBlockTest, SecondFatalSignalChangesNothing) {
  CrashStateBlock block{};
  block.state = 1;  // exiting
  recordFatalSignal(block, 11);
  // Were this second signal recorded, the previous state would turn from exiting to crashed and
  // the signal from 11 to 6.
  recordFatalSignal(block, 6);
  EXPECT_EQ(loadState(block), CrashState::crashed);
  EXPECT_EQ(loadPreviousState(block), CrashState::exiting);
  EXPECT_EQ(loadSignal(block), 11);
}

}  // namespace
}  // namespace veltrix
