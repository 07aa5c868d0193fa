// A writer killed between chunks leaves no partial file under the target's
// name, and the next start removes its chunk file: nothing of the save stays
// in the user's folder.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "child_process.h"
#include "documents/save_grants.h"
#include "documents_test_env.h"

namespace veltrix::test {

// Returns 2 when arguments are missing and 1 when a write fails; otherwise the loop runs until the
// process is killed.
int runChildWriter(int argc, char** argv) {
  if (argc < 4) return 2;
  SaveGrants ledger({}, {}, argv[3]);
  const int page = 0;
  const std::string target = argv[2];
  ledger.issue(&page, target, SaveKind::staged);
  // 65,536 characters of "Q" are valid base64, a multiple of four, and decode to 49,152 bytes, or
  // 48 KiB.
  const std::string chunk(64 * 1024, 'Q');
  for (int n = 1;; ++n) {
    std::promise<bool> written;
    ledger.write(&page, target, chunk, [&](bool ok) { written.set_value(ok); });
    // Waits for the write, so a printed line means that its chunk was accepted.
    if (!written.get_future().get()) return 1;
    std::printf("chunk %d\n", n);
    // Output to a pipe is buffered, and without the flush the parent would wait for lines that
    // never leave the process.
    std::fflush(stdout);
  }
}

namespace {
namespace fs = std::filesystem;

TEST(KillMidWriteTest, NothingOfTheSaveStaysAfterTheNextStart) {
  ScopedTempDir dir;
  const fs::path target = dir.path() / "out" / "report.bin";
  const fs::path records = dir.path() / "data" / "PartialSaves";
  test::writeFile(target, "the user's report");
  ChildProcess child({gSelf, kWriterArgument, target.string(), records.string()});
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(child.readLine(), "chunk " + std::to_string(i)) << child.errors();
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  std::vector<std::string> rest;
  EXPECT_EQ(child.finish(rest), -1);

  EXPECT_EQ(readFile(target), "the user's report");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) left.push_back(entry.path());
  // The untouched report and a single partial file that holds all the chunks.
  ASSERT_EQ(left.size(), 2u);
  const fs::path partial = left[0] == target ? left[1] : left[0];
  EXPECT_EQ(partial.extension(), ".qvldnld");
  // At least 3 * 48 KiB = 147,456 bytes; the child may have written more before the signal reached
  // it.
  EXPECT_GE(fs::file_size(partial), 3u * 48 * 1024);

  // The next start.
  SaveGrants ledger({}, {}, records);
  ledger.sync();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::is_empty(records));
  EXPECT_EQ(readFile(target), "the user's report");
  const int page = 0;
  // The same path can be granted again after the cleanup, and a completed save replaces the old
  // report.
  ledger.issue(&page, target.string(), SaveKind::saveAs);
  std::promise<std::optional<bool>> done;
  ledger.write(&page, target.string(), "aGk=", [](bool) {});
  ledger.notify(&page, target.string(), "complete", [&](std::optional<bool> ok) { done.set_value(ok); });
  EXPECT_EQ(done.get_future().get(), true);
  EXPECT_EQ(readFile(target), "hi");
}

}  // namespace
}  // namespace veltrix::test
