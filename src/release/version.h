#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The one order of versions, for the feed, the application and the update
// helper. No state; callable from any thread.
namespace veltrix::release {

// Integers separated by "."; empty pieces are dropped ("1..2" reads 1.2).
// None when a piece is not a signed 64-bit decimal or there is no piece.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

// Whether `candidate` is a later version than `current`; missing positions
// count as 0, and a text that does not parse is never newer nor older.
bool isNewer(std::string_view candidate, std::string_view current);

}  // namespace veltrix::release
