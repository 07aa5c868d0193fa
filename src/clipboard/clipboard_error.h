#pragma once

#include <string>
#include <utility>

namespace veltrix {

// An error of the clipboard subsystem: the component that failed
// ("AuthenticatedFileFetcher", "Clipboard", "HttpClient", "FileSystem"), a
// code (an HTTP status, -1 for a bad download URL, an errno, ...) and a
// message fit for the log and for the add-in.
struct ClipboardError {
  std::string domain;
  long code = 0;
  std::string message;

  ClipboardError() = default;
  ClipboardError(std::string domain, long code, std::string message)
      : domain(std::move(domain)), code(code), message(std::move(message)) {}

  // "<domain> error <code>: <message>", the full text the log and the
  // endpoint show.
  std::string description() const { return domain + " error " + std::to_string(code) + ": " + message; }
};

}  // namespace veltrix
