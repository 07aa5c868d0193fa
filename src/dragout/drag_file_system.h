#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::dragout {

class GrowingFile;

// Where a drag's files are handed to a drop target before they have
// arrived: a read-only file system of the process's own, mounted for the
// session, in which each file shows at once with its name and size and a
// read waits for the bytes it asks for. A failed download fails the reads
// (EIO), so the target's copy reports an error instead of keeping a short
// file.
//
// A published drag lives in a folder of its own, each file in a numbered
// folder below it (two files may share a name). An entry goes once it has
// been read to its end and closed, when its drag is withdrawn, or a day
// after it was published.
//
// available(), publish() and withdraw() run on the main thread; the file
// system answers its requests on a thread of its own and never blocks it.
class DragFileSystem {
 public:
  struct File {
    std::string name;  // a safe last component
    std::shared_ptr<GrowingFile> content;
  };
  struct Published {
    std::uint64_t id = 0;
    std::vector<std::filesystem::path> paths;  // in the order of the files
  };

  virtual ~DragFileSystem() = default;

  // Starts mounting, off the main thread, unless that has begun; a drag
  // calls it when it starts, well before a target asks for its files.
  virtual void prepare() = 0;
  // Whether drags can be published here, waiting for the mount to end. A
  // file system that cannot be had says why in the log, once.
  virtual bool available() = 0;
  // Publishes one drag's files. `readToEnd` is called, on the file system's
  // thread, each time one of them is first read to its end. None when the
  // file system is not available.
  virtual std::optional<Published> publish(std::vector<File> files, std::function<void()> readToEnd) = 0;
  // Takes a drag's entries away at once (its drag ended without a drop
  // outside).
  virtual void withdraw(std::uint64_t id) = 0;
};

// The libfuse file system, mounted at a folder named after this process
// (its id and start time) inside `parent` (the per-user temporary folder,
// 0700) when first available; none of it happens when the parent is none,
// /dev/fuse or fusermount3 is missing, or the mount fails. Unmounted when
// destroyed. The descriptors the mount keeps open are closed on exec, so
// that no program started from this process holds the mount up.
//
// The mounts in `parent` of processes of this user that are gone (killed
// before they could unmount) are taken away: at once through `background`,
// when given (a start-up calls it there, so that a mount left behind does
// not wait for the next drag), and again before mounting. A mount whose
// process still runs (another profile's instance) is never touched, and a
// mount left behind is never looked into: a stuck one cannot block the
// sweep.
std::shared_ptr<DragFileSystem> makeFuseDragFileSystem(
    std::function<std::optional<std::filesystem::path>()> parent,
    std::function<void(std::function<void()>)> background = {});

}  // namespace veltrix::dragout
