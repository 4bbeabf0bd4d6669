#pragma once

#include <string>
#include <string_view>

namespace qm {

// Texts that come from the system (sysctl values, uname fields, database
// columns) are bytes; these turn them into UTF-8 text.

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD
// (the replacement practice Unicode recommends, so one bad byte in the middle
// of a name costs one replacement character, not the rest of the text).
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace qm
