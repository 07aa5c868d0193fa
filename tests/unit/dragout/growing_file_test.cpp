// What a reader of a file still downloading may take: never bytes that have
// not arrived, never an end before the download has ended, never a short
// file after a failure.
#include "dragout/growing_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace veltrix::dragout {
namespace {

namespace fs = std::filesystem;
using Status = GrowingFile::Status;

// Each row brings a new file to one stage and asks readable() once. While the download runs, a
// read is granted whole or not at all: with 10 bytes there, offset 8 and length 4 would need 12,
// so it waits. Once arrived, the same read gets the 2 bytes left, and offset 10 is the end.
TEST(GrowingFileTest, ReadsWaitForTheirBytesAndTheEndForTheDownloadsEnd) {
  test::ScopedTempDir dir;
  const fs::path partial = dir.path() / ".part";
  test::writeFile(partial, "0123456789");
  enum class Stage { notStarted, tenOfTwenty, tenOfUnknown, arrived, failed };
  static constexpr struct {
    const char* name;
    Stage stage;
    std::uint64_t offset;
    std::size_t length;
    Status status;
    std::size_t bytes;
  } kCases[] = {
      {"nothing before the answer", Stage::notStarted, 0, 4, Status::wait, 0},
      {"bytes that are there", Stage::tenOfTwenty, 2, 4, Status::ready, 4},
      {"a read reaching past them waits", Stage::tenOfTwenty, 8, 4, Status::wait, 0},
      {"the announced end is no end yet", Stage::tenOfTwenty, 20, 4, Status::wait, 0},
      {"without a length, a short read waits", Stage::tenOfUnknown, 8, 4, Status::wait, 0},
      {"without a length, whole reads pass", Stage::tenOfUnknown, 0, 10, Status::ready, 10},
      {"arrived: the rest", Stage::arrived, 8, 4, Status::ready, 2},
      {"arrived: the end", Stage::arrived, 10, 4, Status::end, 0},
      {"failed: bytes that were there fail too", Stage::failed, 0, 4, Status::error, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Zero stands for a size the page did not give, so no row leans on a guessed length.
    GrowingFile file(0);
    switch (c.stage) {
      case Stage::notStarted:
        break;
      case Stage::tenOfTwenty:
      case Stage::tenOfUnknown:
        file.started(partial, c.stage == Stage::tenOfTwenty ? std::optional<std::uint64_t>(20) : std::nullopt);
        file.written(10);
        break;
      case Stage::arrived:
        // Arrival without started() or written() before it must be enough: the length of 10 then
        // has to come from the file itself.
        file.arrived(partial);
        break;
      case Stage::failed:
        file.started(partial, 20);
        file.written(10);
        // The ten bytes were reported before the failure, yet a read at offset 0 must now give an
        // error, or a reader could take the beginning for a whole file.
        file.failed();
        break;
    }
    const auto slice = file.readable(c.offset, c.length);
    EXPECT_EQ(slice.status, c.status);
    EXPECT_EQ(slice.bytes, c.bytes);
  }
}

// The size improves in steps: the page's 7, then the 5 announced by the answer, then the 3 that
// really arrived. Zero from the page counts as unknown, not as an empty file.
TEST(GrowingFileTest, TheSizeShownIsTheBestKnown) {
  test::ScopedTempDir dir;
  const fs::path partial = dir.path() / ".part";
  test::writeFile(partial, "abc");
  GrowingFile unknown(0);
  EXPECT_EQ(unknown.size(), std::nullopt) << "a reader waits for the answer";
  GrowingFile fromPage(7);
  EXPECT_EQ(fromPage.size(), 7u);
  fromPage.started(partial, 5);
  EXPECT_EQ(fromPage.size(), 5u) << "the announced length wins";
  fromPage.written(3);
  fromPage.arrived(partial);
  EXPECT_EQ(fromPage.size(), 3u) << "what arrived is final";
  // One byte more than is read, all zero, so that the text is terminated for the string
  // comparison; the nine-byte buffer in the next test does the same.
  char bytes[4] = {};
  EXPECT_EQ(fromPage.read(bytes, 3, 0), 3);
  EXPECT_STREQ(bytes, "abc");
}

TEST(GrowingFileTest, TheFileStaysReadableWhenRenamedIntoPlaceAndTheListenerHearsEachStep) {
  test::ScopedTempDir dir;
  const fs::path partial = dir.path() / ".part";
  test::writeFile(partial, "streamed");
  int heard = 0;
  GrowingFile file(0);
  // Set before the first report, so that started, written and arrived are each heard once, which
  // makes three.
  file.setListener([&] { ++heard; });
  file.started(partial, 8);
  file.written(8);
  // The rename comes before arrived() is told of it, the order in which a reader could find the
  // old path gone.
  fs::rename(partial, dir.path() / "whole");
  file.arrived(dir.path() / "whole");
  EXPECT_EQ(heard, 3);
  char bytes[9] = {};
  ASSERT_EQ(file.readable(0, 8).status, Status::ready);
  EXPECT_EQ(file.read(bytes, 8, 0), 8);
  EXPECT_STREQ(bytes, "streamed");
  // Later reports change nothing.
  file.failed();
  EXPECT_FALSE(file.hasFailed());
}

}  // namespace
}  // namespace veltrix::dragout
