#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The bytes read as UTF-8 with each ill-formed sequence (each maximal subpart
// of one) replaced by U+FFFD, the way the platform reads untrusted text.
std::string utf8Repaired(std::string_view bytes);

// The length of the well-formed sequence that starts at bytes[at] (1 to 4),
// or the negative length of the maximal ill-formed subpart that starts there
// (what utf8Repaired turns into one U+FFFD). at must be inside bytes.
inline int utf8SequenceLength(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    int length = 0;
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (at + static_cast<std::size_t>(i) >= bytes.size()) return -i;
        const uint8_t next = byte(static_cast<std::size_t>(i));
        const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) return -i;
    }
    return length;
}

// The bytes of the one character that starts at bytes[at]: a well-formed
// sequence, or a maximal ill-formed subpart, which reads as one U+FFFD.
inline std::size_t utf8CharacterLength(std::string_view bytes, std::size_t at) {
    const int length = utf8SequenceLength(bytes, at);
    return static_cast<std::size_t>(length < 0 ? -length : length);
}

}  // namespace qm
