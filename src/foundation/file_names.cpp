/*
 * Judges and shortens file names as UTF-8 bytes. ICU's macros step over whole code points at
 * either end of a text, which serves both the trimming in nameOnly() and the dropping of trailing
 * dots in isExecutable(). Both rely on pathExtension(), whose answer is a view into its argument,
 * so the argument must outlive it. nameOnly() looks for cluster boundaries only once a name is
 * over the limit.
 */
#include "foundation/file_names.h"

#include <glib.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "foundation/text.h"

namespace veltrix {
namespace {

// Bounds the suffix at 33 bytes with its dot, so at least 222 of the 255 bytes stay for the base;
// a longer extension is cut like the rest of the name.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

const std::unordered_set<std::string>& executableExtensions() {
  // Entries must be in lower case and without a dot, because isExecutable() looks up the
  // lower-cased text that follows the dot.
  static const std::unordered_set<std::string> kExtensions = {
      // Windows and macOS programs, installers, scripts and shortcuts.
      "exe", "msi", "msix", "msixbundle", "appx", "appxbundle", "application", "com", "scr", "pif", "cpl",
      "msc", "gadget", "bat", "cmd", "hta", "js", "jse", "vbs", "vbe", "vb", "wsf", "wsh", "sct", "shb",
      "shs", "ps1", "psm1", "lnk", "scf", "inf", "reg", "jar", "app", "pkg", "dmg", "command", "sh",
      // Programs, launchers and packages of this platform.
      "desktop", "appimage", "run", "bin", "deb", "rpm", "flatpakref", "flatpak", "snap",
  };
  return kExtensions;
}

// The code point that ends `text` and where it starts; a malformed sequence
// reads as a negative code point.
UChar32 lastCodePoint(std::string_view text, std::size_t& start) {
  auto length = static_cast<int32_t>(text.size());
  int32_t i = length;
  UChar32 c;
  // U8_PREV steps back from the end before it reads, so `text` must not be empty; the callers
  // check that first.
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  start = static_cast<std::size_t>(i);
  return c;
}

// Malformed bytes come in as negative values and count as ordinary text, which ends the trimming
// there.
bool isWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    if (!isWhiteSpace(c)) break;
    text.remove_prefix(static_cast<std::size_t>(i));
  }
  while (!text.empty()) {
    std::size_t start = 0;
    if (!isWhiteSpace(lastCodePoint(text, start))) break;
    text = text.substr(0, start);
  }
  return text;
}

using text::lowerCase;

// Byte offsets of the grapheme-cluster boundaries of `text`, 0 and its size
// included. Without a break iterator every code point is a boundary.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The UText refers to the bytes of `text` without copying them and counts in UTF-8 offsets; it
  // stays open until the walk is done.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_SUCCESS(status) && breaks) {
    breaks->setText(utext, status);
  }
  if (U_SUCCESS(status) && breaks) {
    for (int32_t b = breaks->first(); b != icu::BreakIterator::DONE; b = breaks->next()) {
      boundaries.push_back(static_cast<std::size_t>(b));
    }
  } else {
    boundaries.push_back(0);
    int32_t i = 0;
    auto length = static_cast<int32_t>(text.size());
    while (i < length) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
      boundaries.push_back(static_cast<std::size_t>(i));
    }
  }
  utext_close(utext);
  return boundaries;
}

}  // namespace

std::string_view FileNames::pathExtension(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos) return {};
  return component.substr(dot + 1);
}

bool FileNames::isExecutable(std::string_view name) {
  while (!name.empty()) {
    // "Setup.EXE. " loses the space, then the dot, and is looked up as "exe"; without this loop
    // the text after its last dot would be a lone space.
    std::size_t start = 0;
    UChar32 c = lastCodePoint(name, start);
    if (c != '.' && !isWhiteSpace(c)) break;
    name = name.substr(0, start);
  }
  std::string_view extension = pathExtension(name);
  if (extension.empty()) return false;
  return executableExtensions().count(lowerCase(extension)) > 0;
}

std::string FileNames::nameOnly(std::string_view text) {
  std::size_t separator = text.find_last_of("/\\:");
  if (separator != std::string_view::npos) text.remove_prefix(separator + 1);
  std::string_view name = trimWhiteSpace(text);
  if (name.size() <= kMaxNameBytes) return std::string(name);

  std::string_view extension = pathExtension(name);
  std::string_view base = name;
  std::string suffix;
  if (!extension.empty() && extension.size() <= kMaxKeptExtensionBytes) {
    suffix = "." + std::string(extension);
    base = name.substr(0, name.size() - suffix.size());
  }
  // Cut at the last cluster boundary that leaves room for the suffix.
  std::size_t keep = 0;
  // For a 300-byte ASCII name ending in ".txt" the suffix takes 4 bytes and `keep` rises to 251.
  // It stays 0 when not even the first cluster fits.
  for (std::size_t boundary : graphemeBoundaries(base)) {
    if (boundary + suffix.size() <= kMaxNameBytes) keep = boundary;
  }
  return std::string(base.substr(0, keep)) + suffix;
}

}  // namespace veltrix
