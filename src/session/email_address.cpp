/*
 * Normalizes text through ICU: UTF-8 becomes UTF-16, is changed there and is converted back.
 */
#include "session/email_address.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace veltrix {
namespace {

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string lowerCaseUnicode(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's settings; Turkish rules would
  // turn "I" into a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  return toUtf8(unicode);
}

std::string normalizeEmailAddress(std::string_view address) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(address.data(), static_cast<int32_t>(address.size())));
  // Both indexes count UTF-16 units, but moveIndex32 steps by whole code points and so never
  // splits a surrogate pair.
  int32_t start = 0;
  int32_t end = unicode.length();
  while (start < end && u_isUWhiteSpace(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
  // `end` is exclusive, so the code point before it is tested. Text of white space alone leaves
  // start equal to end and gives an empty string.
  while (end > start) {
    int32_t previous = unicode.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(unicode.char32At(previous))) break;
    end = previous;
  }
  icu::UnicodeString trimmed(unicode, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  return toUtf8(trimmed);
}

}  // namespace veltrix
