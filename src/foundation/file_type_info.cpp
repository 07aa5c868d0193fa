/*
 * Builds the answer for an extension by asking the desktop's registry for its content type, then
 * for that type's applications. query() gathers handlers and their icons side by side, has the
 * icons rendered in one call, pairs the results by position and only then sorts. The folder and
 * generic document icons take the shorter path through iconOfType(). The lookup's own members do
 * not change after construction.
 */
#include "foundation/file_type_info.h"

#include <glib.h>
#include <unicode/coll.h>

#include <algorithm>
#include <unordered_set>

#include "foundation/desktop_apps.h"
#include "foundation/icon_renderer.h"

namespace veltrix {
namespace {

constexpr const char* kFolderType = "inode/directory";
constexpr const char* kGenericDataType = "application/octet-stream";

std::optional<std::string> fileUrlOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string result(uri);
  g_free(uri);
  return result;
}

// Default first; the rest by display name in the user's collation, ignoring
// letter case (accents still count). Equal names keep the registry's order.
void sortHandlers(std::vector<VerbHandler>& handlers) {
  // Without a locale in the environment ICU picks en_US_POSIX, whose collation
  // orders all capitals before all small letters; the root order ignores case.
  icu::Locale locale = icu::Locale::getDefault();
  if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  // Secondary strength compares letters and accents but not case, so "editor" and "Editor" tie and
  // the stable sort leaves them as they came.
  if (U_SUCCESS(status) && collator) collator->setStrength(icu::Collator::SECONDARY);
  auto less = [&](const VerbHandler& a, const VerbHandler& b) {
    if (a.isDefault != b.isDefault) return a.isDefault;
    // Without a collator all names count as equal: the default still leads and the rest stay put.
    if (!collator) return false;
    UErrorCode compareStatus = U_ZERO_ERROR;
    return collator->compareUTF8(a.uiName, b.uiName, compareStatus) == UCOL_LESS;
  };
  std::stable_sort(handlers.begin(), handlers.end(), less);
}

}  // namespace

// A null `icons` is replaced by a renderer of no icons, so the other methods need no null check.
FileTypeLookup::FileTypeLookup(DesktopApps& apps, std::shared_ptr<IconRenderer> icons)
    : apps_(apps), icons_(icons ? std::move(icons) : makeNoIconRenderer()) {}

std::shared_ptr<IconRenderer> FileTypeLookup::renderer() const { return icons_; }

std::optional<std::string> FileTypeLookup::iconOfType(const std::string& contentType) const {
  auto rendered = renderer()->renderBase64Png({apps_.iconOfType(contentType)});
  return rendered.empty() ? std::nullopt : rendered.front();
}

std::optional<std::string> FileTypeLookup::folderIconBase64Png() const { return iconOfType(kFolderType); }

std::optional<std::string> FileTypeLookup::genericDocumentIconBase64Png() const {
  return iconOfType(kGenericDataType);
}

FileTypeInfo FileTypeLookup::query(std::string_view extension) const {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty() || extension.find('\0') != std::string_view::npos) return FileTypeInfo::unknown();

  std::optional<std::string> type = apps_.contentTypeForName("file." + std::string(extension));
  if (!type || !apps_.isDataType(*type)) return FileTypeInfo::unknown();

  FileTypeInfo info;
  info.extensionName = std::string(extension);

  std::optional<AppEntry> defaultApp = apps_.defaultApp(*type);
  if (defaultApp) info.defaultAppURL = fileUrlOf(defaultApp->desktopFile);

  std::vector<std::string> appIcons;
  std::unordered_set<std::string> seen;
  for (AppEntry& app : apps_.appsForType(*type)) {
    // An application listed twice keeps its first place.
    if (!seen.insert(app.id).second) continue;
    VerbHandler handler;
    handler.uiName = app.displayName;
    handler.name = app.id;
    // The default application is flagged only where the registry lists it; one missing from the
    // list still sets `defaultAppURL` but gets no handler.
    handler.isDefault = defaultApp && app.id == defaultApp->id;
    handler.appURL = fileUrlOf(app.desktopFile).value_or(std::string());
    info.openHandlers.push_back(std::move(handler));
    appIcons.push_back(std::move(app.icon));
  }

  // The type is known but nothing opens it: the answer keeps the extension's name and skips the
  // rendering.
  if (!defaultApp && info.openHandlers.empty()) return info;
  info.isRegistered = true;

  // One trip to the renderer for the type's icon and every application's icon;
  // they are matched to the handlers before sorting.
  std::vector<std::string> icons{apps_.iconOfType(*type)};
  icons.insert(icons.end(), appIcons.begin(), appIcons.end());
  std::vector<std::optional<std::string>> rendered = renderer()->renderBase64Png(icons);
  // Slot 0 is the type's icon and slot i + 1 belongs to handler i. A shorter answer is padded with
  // empty slots, so the indexing stays in range.
  rendered.resize(icons.size());
  for (std::size_t i = 0; i < info.openHandlers.size(); ++i) {
    info.openHandlers[i].iconBase64Png = std::move(rendered[i + 1]);
  }
  sortHandlers(info.openHandlers);

  info.iconBase64Png = rendered.front();
  // Sorting has put the default application first if it is a handler, so its icon is the first
  // choice to stand in for the type's.
  if (!info.iconBase64Png && !info.openHandlers.empty()) info.iconBase64Png = info.openHandlers.front().iconBase64Png;
  return info;
}

}  // namespace veltrix
