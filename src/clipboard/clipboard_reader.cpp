/*
 * Finds out what the clipboard holds and describes it as JSON, in two stages. readContent chains
 * asynchronous reads, the marker first and then up to two file lists, and each callback starts the
 * next read only when its own answer did not settle the matter. The ClipboardContent moves along
 * that chain until `done` receives it. origin and snapshot then work on this plain value without
 * the clipboard, so the disk walk behind snapshot can run on another thread than the reads.
 */
#include "clipboard/clipboard_reader.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <utility>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_item.h"
#include "foundation/c_handles.h"

namespace veltrix::ClipboardReader {
namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;

namespace {

// describe() reads just these attributes. GIO fills in only what was asked for, so a new field
// there needs its attribute added here.
constexpr const char* kAttributes =
    G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE
                                   "," G_FILE_ATTRIBUTE_STANDARD_IS_HIDDEN "," G_FILE_ATTRIBUTE_STANDARD_IS_SYMLINK;

// Each path through the callbacks ends in one call of `done`, with `files` empty when neither
// target names a local file.
void readFiles(std::shared_ptr<Clipboard> clipboard, ClipboardContent content,
               std::function<void(ClipboardContent)> done) {
  auto fromGnome = [clipboard, content = std::move(content),
                    done = std::move(done)](std::optional<std::string> bytes) mutable {
    if (bytes) content.files = formats::filePathsFromGnomeCopiedFiles(*bytes);
    // The test is on the parsed paths, not on the bytes: an answer that yields no path still falls
    // back to the URI list.
    if (!content.files.empty()) {
      done(std::move(content));
      return;
    }
    auto fromUriList = [content = std::move(content), done = std::move(done)](std::optional<std::string> bytes) mutable {
      if (bytes) content.files = formats::filePathsFromUriList(*bytes);
      done(std::move(content));
    };
    clipboard->read(std::string(formats::kUriList), std::move(fromUriList));
  };
  clipboard->read(std::string(formats::kGnomeCopiedFiles), std::move(fromGnome));
}

// What a walk learns of one item, a symbolic link followed.
struct Found {
  bool exists = false;
  bool isDirectory = false;
  bool isSymlink = false;
  bool isHidden = false;
  std::int64_t size = 0;
  std::string name;
};

Found describe(GFileInfo* info) {
  Found found;
  const GFileType type = g_file_info_get_file_type(info);
  // A dangling link keeps the type of the link itself: nothing is there.
  found.exists = type == G_FILE_TYPE_REGULAR || type == G_FILE_TYPE_DIRECTORY || type == G_FILE_TYPE_SPECIAL;
  // The queries follow links, so this is the target's type. A link to a folder has both
  // isDirectory and isSymlink set, which children() relies on to list it without entering it.
  found.isDirectory = type == G_FILE_TYPE_DIRECTORY;
  found.isSymlink = g_file_info_get_is_symlink(info);
  found.isHidden = g_file_info_get_is_hidden(info);
  found.size = g_file_info_get_size(info);
  const char* name = g_file_info_get_name(info);
  found.name = name != nullptr ? name : "";
  return found;
}

// Walks depth first and adds a folder before what lies in it. One Walk serves all the clipboard's
// items, so the entry limit holds for them together.
class Walk {
 public:
  json entries = json::array();

  // add() does not check the limit itself; its callers must ask here before each call.
  bool full() const { return entries.size() >= kMaxEntries; }

  // The clipboard's own items are treated more freely than what lies below them: a hidden one is
  // listed, and a link to a folder is entered. One that no longer exists is skipped silently.
  void top(const fs::path& path) {
    if (full()) return;
    auto file = GObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
    auto info = GObjectRef<GFileInfo>::adopt(
        g_file_query_info(file.get(), kAttributes, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info) return;
    Found found = describe(info.get());
    if (!found.exists || !representable(path)) return;
    // Relative paths start at the item's own name: for "/home/u/A" the root is "A", and a file
    // x.txt in it becomes "A/x.txt".
    const std::string root = path.filename().string();
    add(path, root, found);
    if (found.isDirectory) children(path, root);
  }

 private:
  // A path that is not UTF-8 has no JSON text and no way back through the
  // file route: it is left out, with what lies below it.
  static bool representable(const fs::path& path) { return g_utf8_validate(path.c_str(), -1, nullptr); }

  void add(const fs::path& path, const std::string& relativePath, const Found& found) {
    json entry = {{"name", path.filename().string()}, {"localPath", path.string()}};
    if (!found.isDirectory) entry["size"] = found.size;
    entry["isDirectory"] = found.isDirectory;
    entry["relativePath"] = relativePath;
    entries.push_back(std::move(entry));
  }

  void children(const fs::path& folder, const std::string& prefix) {
    std::vector<Found> listed;
    {
      // The inner block releases the enumerator before the recursion below, so a deep tree does
      // not keep one directory open per level.
      auto file = GObjectRef<GFile>::adopt(g_file_new_for_path(folder.c_str()));
      auto enumerator = GObjectRef<GFileEnumerator>::adopt(
          g_file_enumerate_children(file.get(), kAttributes, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
      if (!enumerator) return;
      // Null means the end or an error alike; after an error the names read so far are still used.
      while (GFileInfo* raw = g_file_enumerator_next_file(enumerator.get(), nullptr, nullptr)) {
        auto info = GObjectRef<GFileInfo>::adopt(raw);
        Found found = describe(info.get());
        if (found.isHidden || found.name.empty() || found.name.front() == '.') continue;
        listed.push_back(std::move(found));
      }
    }
    // The directory's own order is arbitrary; names give a stable one.
    std::sort(listed.begin(), listed.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    for (const auto& child : listed) {
      // The callers' loops make the same check, so the whole walk unwinds once the limit is
      // reached.
      if (full()) return;
      if (!child.exists) continue;
      const fs::path path = folder / child.name;
      if (!representable(path)) continue;
      const std::string relativePath = prefix + "/" + child.name;
      add(path, relativePath, child);
      // Never down through a link: one pointing back up would never end.
      if (child.isDirectory && !child.isSymlink) children(path, relativePath);
    }
  }
};

}  // namespace

void readContent(const std::shared_ptr<Clipboard>& clipboard, bool withFiles,
                 std::function<void(ClipboardContent)> done) {
  auto afterMarker = [clipboard, withFiles, done = std::move(done)](std::optional<std::string> bytes) mutable {
    ClipboardContent content;
    // Some owners answer every target with their own bytes (xclip does):
    // only a marker that decodes is ours.
    if (bytes && InternalClipboardMarker::decode(*bytes)) content.marker = std::move(bytes);
    // Files are not read beside a marker, so the content carries one or the other. Without
    // `withFiles`, a clipboard with external files looks the same as an empty one.
    if (content.marker || !withFiles) {
      done(std::move(content));
      return;
    }
    readFiles(clipboard, std::move(content), std::move(done));
  };
  clipboard->read(std::string(formats::kMarkerTarget), std::move(afterMarker));
}

// Goes by the presence of a marker without decoding it, relying on readContent() to keep only
// bytes that decode.
std::string origin(const ClipboardContent& content) {
  if (content.marker) return "internal";
  if (!content.files.empty()) return "external";
  return "none";
}

json snapshot(const ClipboardContent& content) {
  if (content.marker) {
    if (auto marker = InternalClipboardMarker::decode(*content.marker)) {
      return {{"origin", "internal"}, {"operation", operationText(marker->operation)},
              {"internalJson", marker->internalJson}};
    }
  }
  if (content.files.empty()) return {{"origin", "none"}};
  Walk walk;
  // Items that are gone add nothing, so the origin can be "external" with an empty list.
  for (const auto& path : content.files) walk.top(path);
  return {{"origin", "external"}, {"externalFiles", std::move(walk.entries)}};
}

}  // namespace veltrix::ClipboardReader
