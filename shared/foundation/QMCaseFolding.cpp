/*
 * Folds the case of UTF-8 text and compares texts through the result. The public functions differ
 * in where the output goes: behind existing text, into a new string, or into a buffer kept per
 * thread. They share one loop that folds ASCII by arithmetic, two-byte characters from a table
 * built on first use, and longer ones through ICU. Bytes that cannot be folded are copied
 * unchanged, so folding reports no errors.
 */
#include "shared/foundation/QMCaseFolding.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char caseFoldingAsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The full folding of every two-byte character (U+0080 to U+07FF: Latin,
// Greek, Cyrillic, Armenian, Hebrew, Arabic), worked out once, so that the
// common non-ASCII paths fold without a call into the Unicode library.
struct TwoByteFolding {
    // Zero only in the slots below 0x80, which stay unfilled: the folding loop handles ASCII
    // before it looks in the table.
    uint8_t length = 0;
    char bytes[7] = {};
};

const std::array<TwoByteFolding, 0x800>& twoByteFoldings() {
    static const auto table = [] {
        std::array<TwoByteFolding, 0x800> foldings{};
        for (UChar32 c = 0x80; c < 0x800; ++c) {
            // Encodes the code point as UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            const char source[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            char folded[16];
            UErrorCode status = U_ZERO_ERROR;
            const int32_t length = icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, source, 2, folded,
                                                          sizeof folded, nullptr, status);
            TwoByteFolding& entry = foldings[static_cast<std::size_t>(c)];
            // ICU can report a length beyond the buffer it was given, so the length is checked
            // before the copy. Otherwise the character folds to itself.
            if (U_SUCCESS(status) && length > 0 && length <= static_cast<int32_t>(sizeof entry.bytes)) {
                entry.length = static_cast<uint8_t>(length);
                std::memcpy(entry.bytes, folded, static_cast<std::size_t>(length));
            } else {
                entry.length = 2;
                std::memcpy(entry.bytes, source, 2);
            }
        }
        return foldings;
    }();
    return table;
}

// Folds into out starting at offset, growing it as needed. Ill-formed bytes
// are kept as they are.
void foldInto(std::string_view text, std::string& out, std::size_t offset) {
    // Full folding grows a character at most threefold.
    out.resize(offset + text.size() * 3);
    // Taken after the resize, which may move the storage. For the same reason text must not view
    // out itself.
    char* write = out.data() + offset;
    const auto& twoByte = twoByteFoldings();
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<uint8_t>(text[at]);
        if (lead < 0x80) {
            *write++ = caseFoldingAsciiLower(static_cast<char>(lead));
            ++at;
            continue;
        }
        // A negative result marks ill-formed input, and its magnitude is the number of bytes to
        // copy and step over.
        const int sequence = utf8SequenceLength(text, at);
        if (sequence < 0) {
            // Ill-formed bytes fold to themselves.
            std::memcpy(write, text.data() + at, static_cast<std::size_t>(-sequence));
            write += -sequence;
            at += static_cast<std::size_t>(-sequence);
            continue;
        }
        const auto length = static_cast<std::size_t>(sequence);
        if (length == 2) {
            // Rebuilds the code point as the table index: 0xC3 0x89 gives (3 << 6) | 9 = 0xC9,
            // whose entry holds 0xC3 0xA9.
            const auto code =
                static_cast<std::size_t>(((lead & 0x1F) << 6) | (static_cast<uint8_t>(text[at + 1]) & 0x3F));
            const TwoByteFolding& entry = twoByte[code];
            std::memcpy(write, entry.bytes, entry.length);
            write += entry.length;
        } else {
            char folded[32];
            UErrorCode status = U_ZERO_ERROR;
            const int32_t foldedLength =
                icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, text.data() + at, static_cast<int32_t>(length),
                                       folded, sizeof folded, nullptr, status);
            // The bound of three times the source length keeps the write inside the space reserved
            // above.
            if (U_SUCCESS(status) && foldedLength > 0 &&
                static_cast<std::size_t>(foldedLength) <= length * 3) {
                std::memcpy(write, folded, static_cast<std::size_t>(foldedLength));
                write += foldedLength;
            } else {
                std::memcpy(write, text.data() + at, length);
                write += length;
            }
        }
        at += length;
    }
    // Cuts the reserved space back to the bytes written.
    out.resize(static_cast<std::size_t>(write - out.data()));
}

}  // namespace

// Text already in out is kept as it is and not folded again.
void appendCaseFolded(std::string_view text, std::string& out) {
    foldInto(text, out, out.size());
}

std::string caseFolded(std::string_view text) {
    std::string out;
    foldInto(text, out, 0);
    return out;
}

std::string_view caseFoldedScratch(std::string_view text) {
    thread_local std::string buffer;
    foldInto(text, buffer, 0);
    return buffer;
}

bool equalsCaseInsensitive(std::string_view lhs, std::string_view rhs) {
    // The short cut needs both sides to be ASCII, since a non-ASCII character can fold to ASCII:
    // "ß" equals "SS" though their bytes differ.
    if (isASCII(lhs) && isASCII(rhs)) {
        // The sizes are compared first because std::equal reads as many bytes from rhs as lhs has.
        return lhs.size() == rhs.size() &&
               std::equal(lhs.begin(), lhs.end(), rhs.begin(), [](char a, char b) {
                   return caseFoldingAsciiLower(a) == caseFoldingAsciiLower(b);
               });
    }
    return caseFolded(lhs) == caseFolded(rhs);
}

}  // namespace qm
