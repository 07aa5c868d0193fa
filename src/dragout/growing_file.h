#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace veltrix::dragout {

// One staged file of a drag while it downloads, for readers that take its
// bytes as they arrive: the download reports the file it writes into, the
// count written and its end; a reader asks what a read at some offset can
// have now and takes those bytes from a descriptor of its own on that file,
// which stays good when the file is renamed into place or removed.
//
// Callable from any thread; nothing here blocks. The listener is called,
// without the object's lock held, after every change a waiting reader may
// care about (on the thread that made it).
class GrowingFile {
 public:
  // `pageSize`: the size the page gave (0 when it gave none).
  explicit GrowingFile(std::uint64_t pageSize) : pageSize_(pageSize) {}
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  // The download side.
  // The answer's body begins in `partial`; `length`: the announced length.
  void started(const std::filesystem::path& partial, std::optional<std::uint64_t> length);
  // So many bytes are in the file.
  void written(std::uint64_t count);
  // The file is whole at `whole` (read from there when started() never came).
  void arrived(const std::filesystem::path& whole);
  // The download failed or was cancelled: reads fail from now on.
  void failed();

  void setListener(std::function<void()> listener);

  // The reader side.
  // The size to show: the final size once arrived, else the announced
  // length, else the page's size when it gave one; none while the answer
  // has not begun and nothing is known (0 after a failure).
  std::optional<std::uint64_t> size() const;

  enum class Status { ready, wait, end, error };
  struct Slice {
    Status status = Status::wait;
    std::size_t bytes = 0;  // with ready: how many of the asked for can be read now
  };
  // What a read of `length` bytes at `offset` can have now. Bytes are ready
  // once all those asked for have arrived, or all there are up to the
  // announced length; the end of the file is known only once the download
  // has ended, and a failed download fails every read.
  Slice readable(std::uint64_t offset, std::size_t length) const;
  // Reads bytes that readable() said are there; -errno on failure.
  ssize_t read(char* buffer, std::size_t length, std::uint64_t offset) const;

  // The answer has begun, or the download has ended.
  bool answered() const;
  bool ended() const;
  bool hasFailed() const;

 private:
  void notify();

  const std::uint64_t pageSize_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::optional<std::uint64_t> length_;
  std::uint64_t written_ = 0;
  bool arrived_ = false;
  bool failed_ = false;
  std::function<void()> listener_;
};

}  // namespace veltrix::dragout
