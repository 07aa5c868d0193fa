#pragma once

#include <string>
#include <string_view>

namespace veltrix {

// An e-mail address as the local protocol compares and hashes it: Unicode
// white space trimmed from both ends, then lower-cased with the full Unicode
// mapping that JavaScript's toLowerCase() applies (locale-independent).
// Input that is not UTF-8 has its bad bytes replaced by U+FFFD.
// Callable from any thread.
std::string normalizeEmailAddress(std::string_view address);

// Unicode lower-casing alone (no trimming), as above.
std::string lowerCaseUnicode(std::string_view text);

}  // namespace veltrix
