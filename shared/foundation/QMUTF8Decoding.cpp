/*
 * Validates bytes as UTF-8 or turns them into valid text. Both public functions walk the input
 * with sequenceAt, whose sign says whether to accept or reject a sequence and whose size says how
 * far to move. It never returns 0, so the walks always advance.
 */
#include "shared/foundation/QMUTF8Decoding.h"

#include <cstddef>
#include <cstdint>

namespace qm {
namespace {

// Length of the well-formed sequence that starts at `at`, or, when it is
// ill-formed, the negated length of its maximal ill-formed prefix (at least 1).
std::ptrdiff_t sequenceAt(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return 1;

    std::size_t length = 0;
    // Only the second byte has a range that depends on the lead. For E0 80 AF the 80 lies below
    // A0, so the result is -1; the walk resumes at 80, and the three bytes give three
    // replacements.
    std::uint8_t secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;   // no overlong forms
        if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;   // no overlong forms
        if (lead == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
    } else {
        // 80 to C1 and F5 to FF cannot start a sequence.
        return -1;
    }

    for (std::size_t i = 1; i < length; ++i) {
        // Input that ends early counts the bytes that did fit: E2 82 at the end gives -2, thus one
        // replacement for both.
        if (at + i >= bytes.size()) return -static_cast<std::ptrdiff_t>(i);
        const std::uint8_t b = byte(at + i);
        const std::uint8_t low = i == 1 ? secondLow : 0x80;
        const std::uint8_t high = i == 1 ? secondHigh : 0xBF;
        if (b < low || b > high) return -static_cast<std::ptrdiff_t>(i);
    }
    return static_cast<std::ptrdiff_t>(length);
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::ptrdiff_t length = sequenceAt(bytes, at);
        if (length < 0) return false;
        at += static_cast<std::size_t>(length);
    }
    return true;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::ptrdiff_t length = sequenceAt(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            text.append("\xEF\xBF\xBD");
            at += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

}  // namespace qm
