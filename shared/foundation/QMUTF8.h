#pragma once

#include <string>
#include <string_view>

namespace qm {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The bytes read as UTF-8 with each ill-formed sequence (each maximal subpart
// of one) replaced by U+FFFD, the way the platform reads untrusted text.
std::string utf8Repaired(std::string_view bytes);

}  // namespace qm
