#pragma once

#include <functional>
#include <optional>
#include <string>

namespace veltrix {

class DesktopApps;

// What the save panel shows: the file name preset in its name field, the one
// file type offered first (others stay allowed), and the folder it opens in.
struct SavePanelRequest {
  std::string name;
  struct FileType {
    std::string contentType;
    std::string extension;
  };
  std::optional<FileType> fileType;
  std::optional<std::string> startFolder;

  bool operator==(const SavePanelRequest&) const = default;
};
inline bool operator==(const SavePanelRequest::FileType& a, const SavePanelRequest::FileType& b) {
  return a.contentType == b.contentType && a.extension == b.extension;
}

// The request for a name the page suggested: its file-name part only; the
// type of its extension when the desktop knows one that is data; the folder
// of the last save, else the Downloads folder, else none.
SavePanelRequest savePanelRequest(const std::string& suggestion, const std::optional<std::string>& lastPath,
                                  const std::optional<std::string>& downloadsFolder, DesktopApps& apps);

// The native save panel. Main thread; asynchronous, so the main loop keeps
// running while the user chooses (no nested loop).
class SavePanel {
 public:
  virtual ~SavePanel() = default;
  // Shows the panel; `done` gets the chosen absolute path, or none when the
  // user cancelled. Called exactly once, on the main thread.
  virtual void run(const SavePanelRequest& request, std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace veltrix
