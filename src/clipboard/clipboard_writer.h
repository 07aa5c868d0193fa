#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "clipboard/clipboard_error.h"
#include "clipboard/clipboard_item.h"

namespace veltrix {

namespace net {
class HttpClient;
}
class ClipboardStore;

// The outcome of one successful clipboard write.
struct WriteResult {
  std::string mode = "prefetch";
  long count = 0;     // items of the payload, files and folders alike
  long files = 0;     // file items, whether they arrived or not
  long failures = 0;  // file items that did not arrive
  std::string writeId;
};

using WriteOutcome = std::variant<WriteResult, ClipboardError>;

// Puts cloud files on the clipboard as real files: every file of the payload
// is downloaded into a fresh temporary folder, as many at a time as the HTTP
// client runs to one host; only then is the clipboard's content replaced by
// the folder's top-level entries, in payload order (as
// "x-special/gnome-copied-files", the same bytes as
// "x-special/mate-copied-files", and "text/uri-list") and our marker. Items
// that share a path are written in payload order, so the folder ends as
// writing them one after the other would leave it.
//
// Callable from any thread. The folder, the files and their removal are the
// work of the store's blocking threads (ClipboardStore::runBlocking) and the
// downloads run on the HTTP client's: the main thread does nothing but the
// clipboard write itself, and `done` is called there. Two writes may run at
// once; the clipboard ends with the one that finished last.
class ClipboardWriter {
 public:
  static constexpr const char* kDomain = "Clipboard";

  // The bounds of one write; beyond them the write fails (code 413) and its
  // folder is removed.
  struct Limits {
    std::size_t maxItems = 10'000;
    std::uint64_t maxBytes = 10ull * 1024 * 1024 * 1024;
  };

  // Fails with "Clipboard" 400 "Empty clipboard payload" for no items,
  // "Clipboard" 500 "All downloads failed" when no item arrived, and with
  // the error of a temporary folder or folder item that cannot be made. A
  // failed write leaves the clipboard as it was and removes its folder.
  static void write(ClipboardWritePayload payload, std::shared_ptr<ClipboardStore> store, net::HttpClient& client,
                    std::function<void(WriteOutcome)> done) {
    write(std::move(payload), std::move(store), client, std::move(done), Limits());
  }
  static void write(ClipboardWritePayload payload, std::shared_ptr<ClipboardStore> store, net::HttpClient& client,
                    std::function<void(WriteOutcome)> done, Limits limits);
};

}  // namespace veltrix
