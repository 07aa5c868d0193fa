#pragma once

#include <functional>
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
// absolute path name the same grant.
//
// issue(), write(), notify() and abandon() return at once: they are queued
// and run one after the other, in the order of the calls, under the ledger's
// lock and off the caller's thread, so a slow disk never holds up the main
// loop. Each completion is called exactly once, where the ledger delivers
// completions (the main thread for the application's ledger). Any thread.
class SaveLedger {
 public:
  using Page = const void*;

  virtual ~SaveLedger() = default;

  // The key under which `path` is granted: none unless it is absolute and
  // free of NUL; otherwise the path with empty and "." components dropped,
  // ".." resolved, in Unicode composed form. Pure; any thread.
  virtual std::optional<std::string> pathKey(const std::string& path) const = 0;

  // Grants `page` the file at `path`, replacing any grant of that key (and
  // discarding a write in flight there). A path that is not a full path is
  // refused with a warning.
  virtual void issue(Page page, const std::string& path, SaveKind kind) = 0;
  // Appends one base64 chunk; true when it is on disk.
  virtual void write(Page page, std::string path, std::string content, std::function<void(bool)> done) = 0;
  // Ends a write: "complete" puts the file in place (true when it is there);
  // "cancel", "canceled" and "failed" discard it (false). None when the page
  // holds no grant for the path, or for any other status (the grant stays).
  virtual void notify(Page page, std::string path, std::string status,
                      std::function<void(std::optional<bool>)> done) = 0;
  // Ends every grant of `page`, discarding writes in flight; answers the
  // granted paths in grant order.
  virtual void abandon(Page page, std::function<void(std::vector<std::string>)> done) = 0;
  // The written form under which a file with the key of `path` was last
  // saved here by a completed save-as save, among the most recent ones; none
  // otherwise. Answers at once (it waits only for the lock).
  virtual std::optional<std::string> completedSave(const std::string& path) const = 0;
};

}  // namespace veltrix
