#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The case-insensitive wildcard test "SELF like[c] pattern", compiled once.
// The pattern covers the whole text; "*" matches any run of characters ("/"
// included), "?" exactly one character, "\" makes the next character literal,
// and every other character matches itself after Unicode case folding
// (diacritics count).
class QMWildcardPredicate {
public:
    explicit QMWildcardPredicate(std::string_view pattern);

    // Whether the test accepts the text. Allocates nothing once the calling
    // thread's folding buffer has grown to the text's length.
    bool evaluate(std::string_view text) const;
    // The same for a text that is already case-folded.
    bool evaluateFolded(std::string_view foldedText) const;

    const std::string& pattern() const { return pattern_; }
    bool operator==(const QMWildcardPredicate& other) const { return pattern_ == other.pattern_; }

private:
    // One element of the compiled pattern: a literal character (its folded
    // UTF-8 bytes), any one character, or any run.
    struct Element {
        enum class Kind : uint8_t { literal, anyCharacter, anyRun };
        Kind kind;
        uint8_t length;  // bytes of a literal
        char bytes[4];
    };

    std::string pattern_;
    std::vector<Element> elements_;
};

}  // namespace qm
