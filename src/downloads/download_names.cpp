#include "downloads/download_names.h"

#include <glib.h>

namespace veltrix {
namespace {

// Characters that change how a name reads without being seen: the bidi
// embeddings, overrides, isolates and marks, and the zero-width characters.
bool invisible(gunichar c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFEFF || c == 0x061C;
}

bool control(gunichar c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string validUtf8(std::string_view text) {
  // A NUL would otherwise become a replacement character.
  std::string bytes(text);
  std::erase(bytes, '\0');
  g_autofree char* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  return valid;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a
// character boundary.
std::string_view utf8Prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string DownloadNames::plainName(std::string_view suggested, std::string_view fallback) {
  const std::string valid = validUtf8(suggested);
  // The last component: what follows the last separator.
  std::string_view last = valid;
  if (auto at = last.find_last_of("/\\"); at != std::string_view::npos) last = last.substr(at + 1);

  std::string name;
  for (const char* p = last.data(); p < last.data() + last.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (control(c) || invisible(c)) continue;
    name.append(p, g_utf8_next_char(p) - p);
  }
  const auto leading = name.find_first_not_of(". ");
  name.erase(0, leading == std::string::npos ? name.size() : leading);
  const auto trailing = name.find_last_not_of(". ");
  name.erase(trailing == std::string::npos ? 0 : trailing + 1);

  if (name.size() > kMaxNameBytes) {
    // Keep an extension of up to 16 bytes; shorten the stem before it.
    std::string extension;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
      extension = name.substr(dot);
    }
    std::string stem(utf8Prefix(std::string_view(name).substr(0, name.size() - extension.size()),
                                kMaxNameBytes - extension.size()));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    name = stem.empty() ? std::string() : stem + extension;
  }
  return name.empty() ? std::string(fallback) : name;
}

std::string DownloadNames::numbered(const std::string& name, int number) {
  const std::string mark = " (" + std::to_string(number) + ")";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

std::filesystem::path DownloadNames::partialFor(const std::filesystem::path& target,
                                                const std::function<bool(const std::filesystem::path&)>& exists) {
  const std::string name = target.filename().string();
  std::filesystem::path partial = target.parent_path() / (name + ".part");
  for (int n = 1; exists(partial) && n < 1000; ++n) {
    partial = target.parent_path() / (name + "." + std::to_string(n) + ".part");
  }
  return partial;
}

std::optional<std::filesystem::path> DownloadNames::freeTarget(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists) {
  if (!exists(folder / name)) return folder / name;
  for (int n = 1; n < 1000; ++n) {
    auto candidate = folder / numbered(name, n);
    if (!exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace veltrix
