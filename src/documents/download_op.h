#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "documents/partial_saves.h"

namespace veltrix {

// The writer of one file that a page streams in: a temporary file
// "<UUID>.qvldnld" beside the target, appended and synchronised chunk by
// chunk, and one rename onto the target when it is complete.
//
// The temporary file is created new (never through a symbolic link, never
// over an existing file) with mode 0666 less the umask, so nothing streamed
// in is ever executable. A target that is replaced passes its permission
// bits on to the file that replaces it.
//
// With `records`, the temporary file is put on record before it is made and
// dropped from it once it is renamed or deleted, so that a start after the
// process died removes it (PartialSaves).
//
// Not thread-safe: its owner (the save ledger) serialises every call. The
// destructor discards an unfinished file.
class DownloadOp {
 public:
  // Creates the target's folder when it is missing, then the temporary file;
  // isOK() tells whether that worked (the failure is logged). `records`, when
  // given, must outlive the op.
  explicit DownloadOp(std::string finalPath, const PartialSaves* records = nullptr);
  ~DownloadOp();
  DownloadOp(const DownloadOp&) = delete;
  DownloadOp& operator=(const DownloadOp&) = delete;

  bool isOK() const { return fd_ >= 0 && tempPath_.has_value(); }
  const std::string& finalPath() const { return finalPath_; }
  const std::optional<std::string>& tempPath() const { return tempPath_; }

  // Decodes one chunk of strict standard base64 and appends it, synchronised
  // to stable storage. False for an empty or invalid chunk and on any I/O
  // failure; the bytes written before stay.
  bool write(std::string_view base64Content);
  // Appends raw bytes the same way; what write() does after decoding.
  bool append(const void* bytes, std::size_t size);
  // Closes the file and renames it onto the target, then synchronises the
  // folder. The file renamed must still be the one this op made (its name
  // may have been given to another file meanwhile: the folder is the
  // user's) and hold exactly the bytes appended. On failure the temporary
  // file is deleted (when it is still ours) and the target is left as it
  // was. Ends the op either way.
  bool complete();
  // Closes and deletes the temporary file. Ends the op; harmless when ended.
  void cancel();

 private:
  std::string finalPath_;
  std::optional<std::string> tempPath_;
  int fd_ = -1;
  std::uint64_t appended_ = 0;
  std::unique_ptr<PartialSaves::Record> record_;
};

}  // namespace veltrix
