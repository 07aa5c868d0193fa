/*
 * Builds the product's name, version and feed labels from build-time values, and turns the command
 * line into a profile and a profile into a data folder. parseProfile finds the deciding argument
 * and hands the rest of it to profileFromValue, which trims, checks, measures and lower-cases in
 * that order. The result fits the profile parameter of userDataFolderFor, which appends it below
 * the product name.
 */
#include "foundation/globals.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <system_error>

#include "foundation/private_files.h"

namespace veltrix::Globals {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProductName = "New Veltrix";
constexpr std::string_view kProfileOption = "--profile=";
constexpr int32_t kMaxProfileLength = 64;

bool startsWithOption(const std::string& argument) {
  // Keeps the indexing below in range. An argument that is just the option passes, and its empty
  // value is turned down later by profileFromValue.
  if (argument.size() < kProfileOption.size()) return false;
  for (size_t i = 0; i < kProfileOption.size(); ++i) {
    char c = argument[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kProfileOption[i]) return false;
  }
  return true;
}

// The tab needs its own test because Unicode classes it as a control character, not a space
// separator.
bool isBlank(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Marks are accepted so that a letter written as base plus combining accent passes. "/" and "."
// are punctuation and fail, so a profile stays a single path component.
bool isProfileCharacter(UChar32 c) {
  return c == u'-' || c == u'_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

int32_t graphemeCount(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The largest count exceeds kMaxProfileLength, so a profile that cannot be measured is rejected.
  if (U_FAILURE(status) || !it) return INT32_MAX;
  it->setText(text);
  int32_t count = 0;
  // Each step ends one grapheme: "e" followed by U+0301 counts as 1, not 2.
  for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) ++count;
  return count;
}

std::optional<std::string> profileFromValue(std::string_view raw) {
  // Text that is not UTF-8 decodes to U+FFFD, which no profile may contain.
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
  int32_t start = 0;
  int32_t end = value.length();
  while (start < end && isBlank(value.char32At(start))) start = value.moveIndex32(start, 1);
  while (end > start) {
    int32_t previous = value.moveIndex32(end, -1);
    if (!isBlank(value.char32At(previous))) break;
    end = previous;
  }
  icu::UnicodeString trimmed(value, start, end - start);
  if (trimmed.isEmpty()) return std::nullopt;
  for (int32_t i = 0; i < trimmed.length(); i = trimmed.moveIndex32(i, 1)) {
    if (!isProfileCharacter(trimmed.char32At(i))) return std::nullopt;
  }
  if (graphemeCount(trimmed) > kMaxProfileLength) return std::nullopt;
  // The root locale keeps the folder name the same under every user locale; Turkish rules would
  // turn "I" into a dotless i.
  trimmed.toLower(icu::Locale::getRoot());
  std::string result;
  trimmed.toUTF8String(result);
  return result;
}

}  // namespace

std::string getProductName() { return std::string(kProductName); }

const std::string& appVersion() {
  static const std::string version = std::string_view(VELTRIX_VERSION).empty() ? "0.0.0.0" : VELTRIX_VERSION;
  return version;
}

std::string_view architecture() { return "x64"; }

std::string_view feedArchitecture() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return VELTRIX_PROCESSOR;
#endif
}

std::string updateFeedFileName() { return "latest-linux-" + std::string(feedArchitecture()) + ".json"; }

std::optional<std::string> parseProfile(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (startsWithOption(argument)) return profileFromValue(std::string_view(argument).substr(kProfileOption.size()));
  }
  return std::nullopt;
}

fs::path userDataFolderFor(const EnvironmentLookup& env, const std::optional<std::string>& profile) {
  fs::path folder = xdgFolder(env, "XDG_DATA_HOME", ".local/share") / getProductName();
  if (profile) folder /= *profile;
  folder = folder.lexically_normal();
  // An empty profile, for one, leaves "New Veltrix/", whose file name is empty; parent_path()
  // drops just the slash.
  if (!folder.has_filename()) folder = folder.parent_path();  // no trailing "/"
  createPrivateDirectories(folder);
  return folder;
}

}  // namespace veltrix::Globals
