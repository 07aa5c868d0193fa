#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrix {

// What a page grant allows: a path the user chose in the save panel, or one
// the native side prepared for a download it asked the page to perform.
enum class SaveKind { saveAs, staged };

// The ledger of which page may write which local file, written in base64
// chunks through a temporary file beside the target. A page is the identity
// of its page-operations object, only ever compared.
//
// Paths are compared by their key (pathKey()): two written forms of one
// absolute path name the same grant. Every operation may be called from the
// main thread and takes the ledger's own lock.
class SaveLedger {
 public:
  using Page = const void*;

  virtual ~SaveLedger() = default;

  // The key under which `path` is granted: none unless it is absolute and
  // free of NUL; otherwise the path with empty and "." components dropped,
  // ".." resolved, in Unicode composed form.
  virtual std::optional<std::string> pathKey(const std::string& path) const = 0;

  // Grants `page` the file at `path`, replacing any grant of that key (and
  // discarding a write in flight there). A path that is not a full path is
  // refused with a warning.
  virtual void issue(Page page, const std::string& path, SaveKind kind) = 0;
  // Appends one base64 chunk; true when it is on disk.
  virtual bool write(Page page, const std::string& path, const std::string& content) = 0;
  // Ends a write: "complete" puts the file in place (true when it is there);
  // "cancel", "canceled" and "failed" discard it (false). None when the page
  // holds no grant for the path, or for any other status (the grant stays).
  virtual std::optional<bool> notify(Page page, const std::string& path, const std::string& status) = 0;
  // Ends every grant of `page`, discarding writes in flight; answers the
  // granted paths in grant order.
  virtual std::vector<std::string> abandon(Page page) = 0;
};

// The process-wide ledger.
SaveLedger& sharedSaveLedger();

}  // namespace veltrix
