#pragma once

#include <string>
#include <string_view>

namespace veltrix {

// File-name rules shared by everything that opens or writes files for the page
// or the add-in. Pure functions over immutable tables; callable from any
// thread. Texts are UTF-8.
class FileNames {
 public:
  // The longest name, in UTF-8 bytes, that nameOnly() answers.
  static constexpr std::size_t kMaxNameBytes = 255;

  // True when the name's extension, ignoring trailing dots and white space and
  // letter case, is an executable or installable type. Decided by the name
  // alone; the content is never read.
  static bool isExecutable(std::string_view name);

  // The last component of any text (separators "/", "\" and ":"), trimmed of
  // white space, shortened to at most kMaxNameBytes UTF-8 bytes by removing
  // whole grapheme clusters before the extension (an extension of 1 to 32
  // bytes is kept). May be empty.
  static std::string nameOnly(std::string_view text);

  // The text after the last "." of the last path component ("/" separated,
  // trailing "/" ignored); empty when there is none. A name whose only "." is
  // its first character has that extension too (".exe" gives "exe"), so a
  // hidden file cannot hide its type.
  static std::string_view pathExtension(std::string_view name);
};

}  // namespace veltrix
