#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace veltrix::net {

// A folder that downloads go into, opened once: the downloads made in it
// neither walk its path again nor follow a link swapped in for it (or for a
// folder above it) after it was opened. Shared by the downloads of one job;
// the descriptor closes with the last of them.
class DownloadFolder {
 public:
  // Opens `path` (a link there is followed, as a path is); none, with
  // `problem` saying why, when it is not a folder that can be opened.
  static std::shared_ptr<const DownloadFolder> open(const std::filesystem::path& path, std::string* problem);
  // The folder `relative` (plain names, no "..") below `base`, each of its
  // folders opened in the one above without following a link: none, with
  // `problem` set, when one of them is missing, a link or not a folder.
  static std::shared_ptr<const DownloadFolder> openBelow(const std::shared_ptr<const DownloadFolder>& base,
                                                         const std::filesystem::path& relative, std::string* problem);

  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  ~DownloadFolder();

  int fd() const { return fd_; }
  // Whether `destination` names a file directly in this folder, by the text
  // of the two paths (no look at the disk).
  bool holds(const std::filesystem::path& destination) const;
  // The path it was opened at, for messages and for the destinations made in it.
  const std::filesystem::path& path() const { return path_; }

 private:
  DownloadFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// A download's body on its way to `destination`: written into a hidden file
// of its own in the destination's folder and put in the destination's place
// by commit() only, so a reader never sees half a file and a failed download
// never costs the file that was there.
//
// The temporary file is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), so a
// name planted by someone else is never opened; its mode is 0666 less the
// umask, never executable. Destroying the object without a successful
// commit() removes the temporary file. One thread at a time.
class DownloadFile {
 public:
  // Creates the temporary file; none (with `problem` saying why, in a
  // sentence fit for the log) when the folder is missing or not writable.
  static std::unique_ptr<DownloadFile> create(const std::filesystem::path& destination, std::string* problem);
  // The same in `folder`, already open, which must be the destination's
  // folder: its path is not walked again.
  static std::unique_ptr<DownloadFile> create(const std::filesystem::path& destination,
                                              std::shared_ptr<const DownloadFolder> folder, std::string* problem);

  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile();

  // Appends the bytes; false (and `problem` set) when the disk refused them.
  bool write(const char* data, std::size_t size, std::string* problem);

  // Syncs the file (unless `sync` is false) and renames it over the destination. A file or symlink at
  // the destination is replaced by the rename itself (the link, never its
  // target); a folder there is first moved aside under a hidden name and
  // removed after the rename, or put back when the rename fails. False (and
  // `problem` set) on failure, the destination then left as it was.
  bool commit(std::string* problem, bool sync = true);

  // The temporary file's path (while it exists).
  std::filesystem::path temporaryPath() const;

 private:
  DownloadFile(std::filesystem::path destination, std::shared_ptr<const DownloadFolder> folder, int fd,
               std::string temporaryName);
  void discard();
  int folderFd() const { return folder_->fd(); }

  std::filesystem::path destination_;
  std::shared_ptr<const DownloadFolder> folder_;
  int fd_ = -1;
  std::string temporaryName_;
  bool committed_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;  // handed to the disk's write-back so far
};

// A hidden name beside `name` that fits the file-name limit:
// "." + name (shortened when needed) + "." + `tag` + `suffix`.
std::string hiddenSiblingName(const std::string& name, const std::string& tag, const std::string& suffix);

}  // namespace veltrix::net
