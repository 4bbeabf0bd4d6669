#include "shared/foundation/QMWildcardPredicate.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {
namespace {

// The text as its characters (well-formed sequences or maximal ill-formed
// subparts), case-folded.
std::vector<std::string> wildcardFoldedCharacters(std::string_view text) {
    const std::string folded = caseFolded(text);
    std::vector<std::string> characters;
    for (std::size_t at = 0; at < folded.size();) {
        const std::size_t length = utf8CharacterLength(folded, at);
        characters.push_back(folded.substr(at, length));
        at += length;
    }
    return characters;
}

// The wildcard rules read character by character, by dynamic programming
// over (pattern token, text character).
bool charactersLike(const std::vector<std::string>& pattern, const std::vector<std::string>& text) {
    std::vector<char> previous(text.size() + 1, 0);
    previous[0] = 1;
    for (const std::string& token : pattern) {
        std::vector<char> current(text.size() + 1, 0);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (token == "*") {
                current[i] = previous[i] || (i > 0 && current[i - 1]);
            } else if (i > 0) {
                current[i] = previous[i - 1] && (token == "?" || token == text[i - 1]);
            }
        }
        previous = std::move(current);
    }
    return previous[text.size()];
}

// Segments longer than one word of matching state, characters of two, three
// and four bytes and upper case in the pattern: the pattern is made from the
// text (some characters turned into "?", some runs into "*") and then, in
// some cases, changed in one place.
TEST(QMWildcardPredicate, LongSegmentsAndWideCharactersMatchAsTheRulesSay) {
    std::mt19937 random(20261216);
    const std::vector<std::string> alphabet = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    const std::vector<std::string> upper = {"A", "B", "\xC3\x89", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    int matched = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::size_t length = random() % 220;
        std::vector<std::size_t> letters(length);
        std::string text;
        for (auto& letter : letters) {
            letter = random() % alphabet.size();
            text += alphabet[letter];
        }
        std::string pattern;
        std::vector<std::string> tokens;
        for (std::size_t at = 0; at < letters.size(); ++at) {
            const auto roll = random() % 100;
            if (roll < 8) {
                pattern += "?";
                tokens.push_back("?");
            } else if (roll < 12) {
                pattern += "*";
                tokens.push_back("*");
                at += random() % 6;
            } else {
                const bool inUpper = random() % 4 == 0;
                pattern += (inUpper ? upper : alphabet)[letters[at]];
                tokens.push_back(alphabet[letters[at]]);
            }
        }
        if (random() % 3 == 0 && !tokens.empty()) {
            const std::size_t at = random() % tokens.size();
            const std::vector<std::string> choices = {"a", "b", "?", "*", "\xC3\xA9"};
            tokens[at] = choices[random() % choices.size()];
            pattern.clear();
            for (const auto& token : tokens) pattern += token;
        }
        const bool expected = charactersLike(tokens, wildcardFoldedCharacters(text));
        matched += expected;
        ASSERT_EQ(QMWildcardPredicate(pattern).evaluate(text), expected) << pattern << " vs " << text;
    }
    EXPECT_GT(matched, 300);
}

// The matcher as it was before segments were found in one pass: the pattern
// folded run by run and split at "*", the head matched at the start, each
// middle segment tried from where the last one ended at every place its
// leading literal occurs (or at every character), the tail at every
// character until one ends with the text.
bool placeByPlaceLike(std::string_view pattern, std::string_view text) {
    struct Piece {
        bool anyCharacter;
        std::string literal;
    };
    std::vector<std::vector<Piece>> segments(1);
    std::string literal;
    const auto flush = [&] {
        if (literal.empty()) return;
        std::vector<Piece>& segment = segments.back();
        if (!segment.empty() && !segment.back().anyCharacter) {
            segment.back().literal += caseFolded(literal);
        } else {
            segment.push_back({false, caseFolded(literal)});
        }
        literal.clear();
    };
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern[at] == '*') {
            flush();
            if (segments.size() == 1 || !segments.back().empty()) segments.emplace_back();
            ++at;
        } else if (pattern[at] == '?') {
            flush();
            segments.back().push_back({true, {}});
            ++at;
        } else {
            if (pattern[at] == '\\' && at + 1 < pattern.size()) ++at;
            const std::size_t length = utf8CharacterLength(pattern, at);
            literal.append(pattern.substr(at, length));
            at += length;
        }
    }
    flush();
    const std::string folded = caseFolded(text);
    const auto matchAt = [&](const std::vector<Piece>& segment,
                             std::size_t at) -> std::optional<std::size_t> {
        for (const Piece& piece : segment) {
            if (piece.anyCharacter) {
                if (at >= folded.size()) return std::nullopt;
                at += utf8CharacterLength(folded, at);
            } else {
                if (folded.compare(at, piece.literal.size(), piece.literal) != 0) return std::nullopt;
                at += piece.literal.size();
            }
        }
        return at;
    };
    const auto headEnd = matchAt(segments.front(), 0);
    if (segments.size() == 1 || !headEnd)
        return headEnd && (segments.size() > 1 || *headEnd == folded.size());
    std::size_t at = *headEnd;
    for (std::size_t i = 1; i + 1 < segments.size(); ++i) {
        std::optional<std::size_t> end;
        for (std::size_t start = at; !end && start < folded.size();) {
            end = matchAt(segments[i], start);
            start += segments[i].front().anyCharacter ? utf8CharacterLength(folded, start) : 1;
        }
        if (!end) return false;
        at = *end;
    }
    const std::vector<Piece>& tail = segments.back();
    if (tail.empty()) return true;
    if (tail.size() == 1 && !tail.front().anyCharacter) {
        return folded.size() - at >= tail.front().literal.size() && folded.ends_with(tail.front().literal);
    }
    for (std::size_t start = at; start < folded.size(); start += utf8CharacterLength(folded, start)) {
        const auto end = matchAt(tail, start);
        if (end && *end == folded.size()) return true;
    }
    return false;
}

// The one-pass search against the search it replaced, on characters whose
// folded forms are longer than they are ("ß" and "ẞ" to "ss", "İ" to "i"
// and a dot above, "ﬁ" to "fi"), on ill-formed bytes, and on segments
// longer than one word of matching state.
TEST(QMWildcardPredicate, MatchesAsThePlaceByPlaceSearchDidOnFoldsOfEveryLength) {
    std::mt19937 random(20261217);
    const std::vector<std::string> alphabet = {
        "s",        "S",        "i",   "f", "\xC3\x9F", "\xE1\xBA\x9E", "\xC4\xB0", "\xEF\xAC\x81",
        "\xCC\x87", "\xE2\x82", "\x80"};
    int matched = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::size_t length = random() % (i % 4 == 0 ? 300 : 24);
        std::string text;
        std::string pattern;
        for (std::size_t at = 0; at < length; ++at) {
            const std::string& character = alphabet[random() % alphabet.size()];
            text += character;
            const auto roll = random() % 100;
            if (roll < 10) {
                pattern += "?";
            } else if (roll < 14) {
                pattern += "*";
            } else if (roll < 18) {
                pattern += alphabet[random() % alphabet.size()];
            } else {
                pattern += character;
            }
        }
        if (random() % 2 == 0) pattern = "*" + pattern;
        const bool expected = placeByPlaceLike(pattern, text);
        matched += expected;
        ASSERT_EQ(QMWildcardPredicate(pattern).evaluate(text), expected) << pattern << " vs " << text;
    }
    EXPECT_GT(matched, 400);
}

// A pattern segment was looked for by trying it at every place of the path,
// each try comparing up to the whole segment: a 64 KiB path took seconds.
// The segments are now found in one pass over the path: bytes compared,
// and for a segment with "?" words of matching state, stay within a few
// times the path (for "?" segments, times the segment's length in words).
TEST(QMWildcardPredicate, ALongSegmentIsLookedForInOnePassOverThePathInsteadOfOncePerPlace) {
    constexpr std::size_t kPath = 64 << 10;
    const std::string repeating(kPath, 'a');
    std::string ordinary;
    while (ordinary.size() < kPath) ordinary += "/Users/alex/Library/Caches/com.example.tool/";
    ordinary.resize(kPath);
    const std::string longRun(32 << 10, 'a');
    const std::string run(1 << 10, 'a');
    struct Case {
        std::string pattern;
        std::size_t segmentWords;  // of the longest segment with "?"
    };
    const std::vector<Case> cases = {
        {"*" + longRun + "b*", 0},
        {"*" + run + "?b*", (run.size() + 2 + 63) / 64},
        {"*" + run + "?b", (run.size() + 2 + 63) / 64},
        {"*?" + run + "b*x", (run.size() + 2 + 63) / 64},
        {"*" + run + "*" + run + "b", 0},
        {"a*" + longRun + "?*", (longRun.size() + 1 + 63) / 64},
    };
    for (const auto& [pattern, words] : cases) {
        const QMWildcardPredicate predicate(pattern);
        for (const std::string* path : std::vector<const std::string*>{&repeating, &ordinary}) {
            const uint64_t before = QMWildcardPredicate::matchingSteps();
            predicate.evaluate(*path);
            const uint64_t steps = QMWildcardPredicate::matchingSteps() - before;
            EXPECT_LE(steps, 4 * (kPath + pattern.size()) + 2 * kPath * words)
                << pattern.size() << "-byte pattern on " << (path == &repeating ? "repeating" : "ordinary");
        }
    }
    EXPECT_TRUE(QMWildcardPredicate("*" + run + "?a*").evaluate(repeating));
    EXPECT_TRUE(QMWildcardPredicate("*" + run + "?" + run).evaluate(repeating));
    EXPECT_FALSE(QMWildcardPredicate("*" + longRun + "b").evaluate(repeating));
}

// A literal with ill-formed bytes before a "?" is compared byte by byte as it
// always was: its lone lead byte takes the start of a longer character.
TEST(QMWildcardPredicate, IllFormedLiteralBeforeAnyCharacterKeepsItsByteMatching) {
    EXPECT_TRUE(QMWildcardPredicate("*x\xE2??c*")
                    .evaluate("yx\xE2\x82\xAC"
                              "c"));
    EXPECT_TRUE(QMWildcardPredicate("*x\xE2?").evaluate("yx\xE2\x82"));
}

}  // namespace
}  // namespace qm
