/*
 * Stands in for the desktop's application registry and icon renderer, so tests need no installed
 * applications or themes. A test fills the public tables and switches first, passes the fake to
 * the code under test, then reads the recorded launches, opens and shown items. Lookups answer
 * from the tables alone, and an unknown key gives an empty result. Nothing here locks, so calls
 * from several threads need ordering by the test.
 */
#pragma once

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/desktop_apps.h"
#include "foundation/icon_renderer.h"

namespace veltrix::test {

// An application registry held in tables, recording what was launched and
// opened.
class FakeDesktopApps : public DesktopApps {
 public:
  struct Launch {
    std::string appId;
    std::string uri;
  };

  std::map<std::string, std::string> typeByExtension;  // "docx" -> type
  std::map<std::string, std::string> typeOfFileByPath;
  std::map<std::string, std::string> iconByType;
  std::map<std::string, AppEntry> defaultByType;
  std::map<std::string, std::vector<AppEntry>> appsByType;
  // Works as an exception list: a type not named here counts as data, even one that appears in no
  // other table.
  std::vector<std::string> nonDataTypes{"inode/directory"};
  // When false, launch() returns null but still records the attempt.
  bool launchGivesProcess = true;
  // When false, showItem() fails and records nothing, unlike a launch without a process.
  bool fileManagerPresent = true;

  std::vector<Launch> launches;
  std::vector<std::string> defaultOpens;
  std::vector<std::string> shownItems;

  std::optional<std::string> contentTypeForName(const std::string& fileName) override {
    // Only the part after the last dot counts, in lower case: "Report.DOCX" looks up "docx" and
    // "a.tar.gz" looks up "gz". Table keys must therefore be lower case and have no dot.
    auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string extension = fileName.substr(dot + 1);
    // std::tolower is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = typeByExtension.find(extension);
    if (it == typeByExtension.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> contentTypeOfFile(const std::string& path) override {
    auto it = typeOfFileByPath.find(path);
    if (it == typeOfFileByPath.end()) return std::nullopt;
    return it->second;
  }
  bool isDataType(const std::string& type) override {
    for (const auto& t : nonDataTypes) {
      if (t == type) return false;
    }
    return true;
  }
  std::string iconOfType(const std::string& type) override {
    auto it = iconByType.find(type);
    return it == iconByType.end() ? std::string() : it->second;
  }
  std::optional<AppEntry> defaultApp(const std::string& type) override {
    auto it = defaultByType.find(type);
    if (it == defaultByType.end()) return std::nullopt;
    return it->second;
  }
  std::vector<AppEntry> appsForType(const std::string& type) override {
    auto it = appsByType.find(type);
    return it == appsByType.end() ? std::vector<AppEntry>{} : it->second;
  }
  std::shared_ptr<RunningApp> launch(const std::string& appId, const std::string& uri) override {
    launches.push_back({appId, uri});
    if (!launchGivesProcess) return nullptr;
    // Every launch reports the same 4242, so tests must tell launches apart by application id or
    // URI.
    return std::make_shared<RunningApp>(4242, appId);
  }
  bool openWithDefault(const std::string& uri) override {
    defaultOpens.push_back(uri);
    return true;
  }
  bool showItem(const std::string& fileUri) override {
    if (!fileManagerPresent) return false;
    shownItems.push_back(fileUri);
    return true;
  }
};

// Renders an icon as "png(<icon>)"; icons named "broken" fail.
class FakeIconRenderer : public IconRenderer {
 public:
  // Counts batches, not icons: one call with five icons adds 1, which lets a test check batching
  // or caching.
  int calls = 0;
  std::vector<std::optional<std::string>> renderBase64Png(const std::vector<std::string>& icons) override {
    ++calls;
    std::vector<std::optional<std::string>> out;
    for (const auto& icon : icons) {
      if (icon.empty() || icon == "broken") {
        // A failed icon keeps its place as an empty entry, so results match the input by index:
        // {"a", "broken", "b"} gives "png(a)", nothing, "png(b)".
        out.emplace_back();
      } else {
        out.emplace_back("png(" + icon + ")");
      }
    }
    return out;
  }
};

}  // namespace veltrix::test
