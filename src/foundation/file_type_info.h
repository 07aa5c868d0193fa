#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

class DesktopApps;
class IconRenderer;

// One application able to open a type.
struct VerbHandler {
  std::string uiName;                         // localized display name
  std::string name;                           // desktop-file ID: how the page and the add-in name it
  bool isDefault = false;                     // the type's default application
  std::optional<std::string> iconBase64Png;   // 32 x 32 PNG, base64
  std::string appURL;                         // file URL of its .desktop file; empty when it has none

  bool operator==(const VerbHandler&) const = default;
};

// What the desktop knows about one file-name extension.
struct FileTypeInfo {
  std::string extensionName;                  // as asked, without one leading "."; case kept
  bool isRegistered = false;                  // a default application or at least one handler
  std::optional<std::string> defaultAppURL;   // file URL of the default application's .desktop file
  std::vector<VerbHandler> openHandlers;      // default first, then by display name
  std::optional<std::string> iconBase64Png;   // the type's icon

  bool operator==(const FileTypeInfo&) const = default;

  // The empty answer: no extension, not registered, nothing else.
  static FileTypeInfo unknown() { return {}; }
};

// Answers file-type questions from the desktop's registry and renders icons.
// Never throws and never logs. query() may run on several threads at once;
// its registry look-ups run on the calling thread, icon rendering wherever
// the renderer puts it (the main thread for the GTK renderer).
class FileTypeLookup {
 public:
  // `apps` must outlive the lookup; `icons` null: no icons (the lookups
  // that show none do not wait for the main loop).
  explicit FileTypeLookup(DesktopApps& apps, std::shared_ptr<IconRenderer> icons = nullptr);

  // `extension` with or without one leading ".". Unknown when nothing is left,
  // when the registry cannot tell the type from the extension, or when the
  // type is not a kind of data.
  FileTypeInfo query(std::string_view extension) const;
  std::optional<std::string> folderIconBase64Png() const;
  std::optional<std::string> genericDocumentIconBase64Png() const;

 private:
  std::shared_ptr<IconRenderer> renderer() const;
  std::optional<std::string> iconOfType(const std::string& contentType) const;

  DesktopApps& apps_;
  std::shared_ptr<IconRenderer> icons_;
};

}  // namespace veltrix
