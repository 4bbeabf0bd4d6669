#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

    // Whether the test accepts the text, in time linear in the text for a
    // given pattern. Allocates nothing once the calling thread's folding
    // buffer has grown to the text's length (and its matching state to the
    // pattern's longest segment).
    bool evaluate(std::string_view text) const;
    // The same for a text that is already case-folded.
    bool evaluateFolded(std::string_view foldedText) const;

    // What this thread's evaluations have cost so far: bytes of text compared
    // (again at each pass over them) and words of matching state updated,
    // which tests and benchmarks hold to the text's length.
    static uint64_t matchingSteps();

    const std::string& pattern() const { return pattern_; }
    bool operator==(const QMWildcardPredicate& other) const { return pattern_ == other.pattern_; }

  private:
    // The pattern split at its runs of "*": a text matches when the first
    // segment matches at its start, every middle segment after the previous
    // one (the leftmost match is always the best choice), and the last
    // segment at its end. A segment is literal texts (case-folded) and
    // single-character wildcards.
    struct Piece {
        bool anyCharacter = false;
        std::string literal;
    };
    struct CharacterMasks;
    struct Segment {
        std::vector<Piece> pieces;
        bool hasAnyCharacter = false;
        std::string literal;  // the whole segment when it has no "?"
        // With "?" and literals of well-formed text: how many characters
        // every match spans, and the tables that find the leftmost match in
        // one pass over the text.
        std::size_t characters = 0;
        std::shared_ptr<const CharacterMasks> masks;
    };

    static std::optional<std::size_t> matchAt(const Segment& segment, std::string_view text, std::size_t at);
    static std::optional<std::size_t> findFrom(const Segment& segment, std::string_view text,
                                               std::size_t from);
    static bool matchesAtEnd(const Segment& segment, std::string_view text, std::size_t from);

    std::string pattern_;
    std::vector<Segment> segments_;  // one more than the runs of "*"
};

}  // namespace qm
