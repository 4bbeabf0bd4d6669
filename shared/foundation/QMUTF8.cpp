/*
 * Checks or repairs a byte string by taking one sequence after another off its front, with the
 * sign of utf8SequenceLength telling well-formed from ill-formed.
 */
#include "shared/foundation/QMUTF8.h"

#include <cstdint>

namespace qm {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    while (!bytes.empty()) {
        const int length = utf8SequenceLength(bytes, 0);
        if (length < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string utf8Repaired(std::string_view bytes) {
    std::string text;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = utf8SequenceLength(bytes, 0);
        if (length > 0) {
            text.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            text.append(kReplacementCharacter);
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return text;
}

}  // namespace qm
