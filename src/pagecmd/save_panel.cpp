/*
 * Builds the request a save panel is shown with. The suggestion is cut to its file name first,
 * because the type lookup works on that name.
 */
#include "pagecmd/save_panel.h"

#include "foundation/desktop_apps.h"
#include "foundation/file_names.h"

namespace veltrix {

SavePanelRequest savePanelRequest(const std::string& suggestion, const std::optional<std::string>& lastPath,
                                  const std::optional<std::string>& downloadsFolder, DesktopApps& apps) {
  SavePanelRequest request;
  request.name = FileNames::nameOnly(suggestion);
  const std::string extension(FileNames::pathExtension(request.name));
  if (!extension.empty()) {
    const auto type = apps.contentTypeForName(request.name);
    // An unknown type, or one that isn't data, leaves fileType empty, so the panel offers no
    // filters.
    if (type && apps.isDataType(*type)) {
      request.fileType = SavePanelRequest::FileType{*type, extension};
    }
  }
  // An empty lastPath counts as none and falls through to downloadsFolder.
  if (lastPath && !lastPath->empty()) {
    request.startFolder = lastPath;
  } else if (downloadsFolder && !downloadsFolder->empty()) {
    request.startFolder = downloadsFolder;
  }
  return request;
}

}  // namespace veltrix
