/*
 * Converts between local paths and the bytes of the copied-files and URI-list targets. Writing
 * goes from path to URI with fileUri(), then from the URIs to one of the two list formats; reading
 * splits the bytes into lines and turns each URI back into a path, dropping what does not convert.
 * The functions share no state.
 */
#include "clipboard/clipboard_formats.h"

#include <glib.h>

namespace veltrix::clipboard_formats {
namespace {

// The views point into bytes, which must outlive them. "a\r\n\r\nb\n" gives "a", "" and "b": blank
// lines inside are kept, but a final line feed adds none.
std::vector<std::string_view> lines(std::string_view bytes) {
  std::vector<std::string_view> out;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    auto line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::filesystem::path> pathOfFileUri(std::string_view uri) {
  if (uri.size() < 5 || g_ascii_strncasecmp(uri.data(), "file:", 5) != 0) return std::nullopt;
  // g_filename_from_uri needs a terminated string, which a string_view into a larger buffer is
  // not.
  const std::string text(uri);
  gchar* path = g_filename_from_uri(text.c_str(), nullptr, nullptr);
  if (path == nullptr) return std::nullopt;
  std::filesystem::path out(path);
  g_free(path);
  return out;
}

}  // namespace

std::optional<std::string> fileUri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

std::string gnomeCopiedFiles(const std::vector<std::string>& uris) {
  std::string out = "copy";
  for (const auto& uri : uris) out += "\n" + uri;
  return out;
}

std::string uriList(const std::vector<std::string>& uris) {
  std::string out;
  for (const auto& uri : uris) out += uri + "\r\n";
  return out;
}

std::vector<std::filesystem::path> filePathsFromGnomeCopiedFiles(std::string_view bytes) {
  std::vector<std::filesystem::path> out;
  const auto all = lines(bytes);
  // The first line is the operation; without one these are not the
  // target's bytes (some owners answer any target with what they hold).
  if (all.empty() || (all[0] != "copy" && all[0] != "cut")) return out;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (auto path = pathOfFileUri(all[i])) out.push_back(std::move(*path));
  }
  return out;
}

std::vector<std::filesystem::path> filePathsFromUriList(std::string_view bytes) {
  std::vector<std::filesystem::path> out;
  for (auto line : lines(bytes)) {
    // The empty test must come first, as front() on an empty view is undefined.
    if (line.empty() || line.front() == '#') continue;
    if (auto path = pathOfFileUri(line)) out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace veltrix::clipboard_formats
