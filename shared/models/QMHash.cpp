/*
 * Gives the hash types their text helpers: counting characters as a reader sees them,
 * upper-casing, and moving text in and out of JSON. Counting and upper-casing take a quick byte
 * path for ASCII and turn to ICU otherwise.
 */
#include "shared/models/QMHash.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

namespace hashtext {
namespace {

// The cast matters where char is signed: byte E9 would be negative and pass as ASCII.
bool isASCII(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    // Hash texts are ASCII in practice; the grapheme walk is only for the rest.
    // ASCII needs care only for CR LF, which is one character.
    if (isASCII(text)) {
        std::size_t count = text.size();
        // For "a\r\nb" the size 4 drops to 3. Writing i + 1 < size keeps an empty text from
        // wrapping below zero.
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == '\r' && text[i + 1] == '\n') --count;
        }
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator, code points are counted instead, so "e" with a combining accent gives 2
    // rather than 1.
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(unicode.countChar32());
    breaks->setText(unicode);
    std::size_t count = 0;
    // Starts at the boundary before the text, so each later boundary closes one character.
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string upperCased(std::string_view text) {
    if (isASCII(text)) {
        std::string upper(text);
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return upper;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // The root locale keeps the result the same on every machine; Turkish rules would turn "i"
    // into a dotted capital.
    unicode.toUpper(icu::Locale::getRoot());
    std::string upper;
    unicode.toUTF8String(upper);
    return upper;
}

std::string decodedText(const QMJSONValue& value) {
    return value.string();
}

}  // namespace hashtext

namespace hashtext {

// Two overloads are needed because json and ordered_json are distinct types.
void assignJSON(nlohmann::json& json, std::string_view text) {
    json = text;
}
void assignJSON(nlohmann::ordered_json& json, std::string_view text) {
    json = text;
}

}  // namespace hashtext

}  // namespace qm
