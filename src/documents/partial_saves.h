#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace veltrix {

// The record of the partial files that saves keep beside their targets, in
// a folder of our own (in the data folder), so that the partial file of a
// save whose process died is removed at the next start, and nothing else.
//
// One record file "<name>.rec" per partial file, made before the partial
// file exists: a first line with the partial file's path, then, once it is
// made, a second with its device and inode numbers. The process that owns a
// record holds an exclusive lock (flock) on it for as long as the partial
// file lives, so a record nobody holds belongs to a save that ended with its
// process, whichever process looks.
//
// A partial file sits in a folder of the user's, where others may write: it
// is removed only when it is still the file that was made (same device and
// inode, a regular file, never through a symbolic link), or, when its
// process died before its inode was written down, an empty regular file of
// ours with one link.
//
// Not thread-safe beyond what the file system gives: the save ledger calls
// it from its one worker at a time. Both calls do blocking file work.
class PartialSaves {
 public:
  // A partial file on record for as long as this object lives; destroying it
  // drops the record (after the partial file was renamed or removed).
  class Record {
   public:
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Writes down the made partial file's device and inode.
    void madeFile(dev_t device, ino_t inode);

   private:
    friend class PartialSaves;
    Record(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}
    int fd_;
    std::filesystem::path file_;
  };

  explicit PartialSaves(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Puts the partial file `partialPath` (not made yet) on record, named after
  // `name`; none when the record cannot be written (a warning is logged; the
  // save goes on without one).
  std::unique_ptr<Record> record(const std::string& partialPath, const std::string& name) const;

  // Removes the partial files of saves whose process has ended, and their
  // records; answers how many partial files were removed. A partial file that
  // is no longer ours is left alone (a warning), and so is its record dropped;
  // one that cannot be removed keeps its record for the next start.
  std::size_t sweep() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace veltrix
