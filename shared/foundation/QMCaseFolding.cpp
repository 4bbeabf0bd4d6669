#include "shared/foundation/QMCaseFolding.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace qm {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Folds into out starting at offset, growing it as needed.
void foldInto(std::string_view text, std::string& out, std::size_t offset) {
    if (isASCII(text)) {
        out.resize(offset + text.size());
        std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(offset), asciiLower);
        return;
    }
    // Full folding can grow a text (ß gives ss); three times is the most any
    // character grows in UTF-8, so one pass normally suffices.
    std::size_t capacity = text.size() * 3 + 8;
    for (;;) {
        out.resize(offset + capacity);
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, text.data(), static_cast<int32_t>(text.size()),
                                   out.data() + offset, static_cast<int32_t>(capacity), nullptr, status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = static_cast<std::size_t>(length);
            continue;
        }
        out.resize(offset + (U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0));
        if (U_FAILURE(status)) out.append(text);  // keep the text rather than lose it
        return;
    }
}

}  // namespace

void appendCaseFolded(std::string_view text, std::string& out) { foldInto(text, out, out.size()); }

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
    if (isASCII(lhs) && isASCII(rhs)) {
        return lhs.size() == rhs.size() &&
               std::equal(lhs.begin(), lhs.end(), rhs.begin(), [](char a, char b) { return asciiLower(a) == asciiLower(b); });
    }
    return caseFolded(lhs) == caseFolded(rhs);
}

}  // namespace qm
