// A file body is served only from a regular file: a path that someone else
// turned into a FIFO or a folder is refused at once, without blocking on the
// open or sending whatever a writer puts into the pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "http/http_response.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

TEST(FileBodyTest, RefusesWhatIsNoRegularFile) {
  test::ScopedTempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(FileBody::open(fifo.string()), std::system_error) << "a FIFO with no writer";
  EXPECT_THROW(FileBody::open(dir.path().string()), std::system_error) << "a folder";
  EXPECT_THROW(FileBody::open((dir.path() / "missing").string()), std::system_error);
}

TEST(FileBodyTest, RangeStaysInsideTheFile) {
  test::ScopedTempDir dir;
  const auto path = dir.path() / "data";
  test::writeFile(path, "0123456789");
  EXPECT_EQ(FileBody::open(path.string())->length(), 10u);
  const auto file = FileBody::open(path.string());
  const auto pastEnd = FileBody::adopt(::dup(file->fd()), 50, 20);
  EXPECT_EQ(pastEnd->offset(), 10u);
  EXPECT_EQ(pastEnd->length(), 0u);
  const auto tail = FileBody::adopt(::dup(file->fd()), 6, 20);
  EXPECT_EQ(tail->offset(), 6u);
  EXPECT_EQ(tail->length(), 4u);
}

}  // namespace
}  // namespace veltrix
