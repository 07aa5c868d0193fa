#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltrix {

// Why new files cannot be written in a folder.
struct FolderProblem {
  enum class Kind { readOnly, noSpace, permission, other };
  Kind kind = Kind::other;
  int error = 0;  // the errno that said so

  static FolderProblem fromError(int error);
  // "read-only file system", "no space left", "no permission", or the
  // system's text for any other error.
  std::string reason() const;
};

// Whether a new file can be made and written in `folder`, which is made
// first (mode 0700, with its missing parents) when it does not exist: none
// when it can. A file system mounted read-only is known without a try;
// otherwise a nameless file (or, where the file system has none, a hidden
// one that is removed again) is made and given one block, which a file
// system without a free block refuses. Nothing is left behind. Blocks for
// a moment on the disk: run it once, at start.
std::optional<FolderProblem> checkFolderWritable(const std::filesystem::path& folder);

}  // namespace veltrix
