#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/endpoint.h"

namespace veltrix {

namespace net {
class HttpClient;
}
class ClipboardStore;
class ServedPaths;

// The clipboard endpoint of the local server:
//   POST /api/clipboard/write                    cloud files onto the clipboard
//   GET  /api/clipboard/read                     what the clipboard holds
//   POST /api/clipboard/clear                    empties our own clipboard content
//   GET  /api/clipboard/file?path=<base64>       bytes of a file a read reported
//   POST /api/clipboard/report-paste-completed   answers that nothing is reported
// Every route sits behind the server's session authentication.
//
// Handlers run on the server's strands; the clipboard reads and the clear hop
// to the main thread, folder walks and file reads run on the server's
// blocking threads; the writer keeps its file work off the main thread
// (ClipboardWriter).
class EPClipboard : public IEndPoint {
 public:
  struct Services {
    // The store (and through it the clipboard); none while there is none.
    std::function<std::shared_ptr<ClipboardStore>()> store;
    // Transport of the writes' downloads; must outlive the endpoint.
    net::HttpClient* client = nullptr;
    ServedPaths* servedPaths = nullptr;
  };

  explicit EPClipboard(Services services) : services_(std::move(services)) {}

  EndPointType type() const override { return EndPointType::post; }
  std::string endPoint() const override { return "/api/clipboard/*"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;

  // The local path that a "path" query value names: spaces (a "+" that the
  // query decoding turned into a space) back to "+", then strict base64 of
  // UTF-8 text. None when it is not that.
  static std::optional<std::string> decodePathParameter(std::string value);

  // `attachment; filename="<name>"`, a quotation mark or backslash escaped,
  // control characters left out.
  static std::string contentDisposition(const std::string& fileName);

 private:
  Services services_;
};

}  // namespace veltrix
