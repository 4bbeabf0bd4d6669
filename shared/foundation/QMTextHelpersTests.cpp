/*
 * Pins down the text helpers with literal cases, many built from multi-byte, combining or
 * ill-formed UTF-8, where byte offsets and characters differ. The wildcard predicate is also
 * compared with a simple recursive matcher on generated inputs. The last test covers the UTF-8
 * repair and validation functions directly. Each test builds its own values, so their order does
 * not matter.
 */
#include "shared/foundation/QMTextHelpers.h"

#include <gtest/gtest.h>

#include <random>

#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {
namespace {

using Texts = std::vector<std::string>;

TEST(TextHelpers, RegularExpressionSearchesAndSubstrings) {
    const auto last = QMRegularExpression::compile("b$");
    ASSERT_TRUE(last);
    // Characters outside the basic multilingual plane before the match.
    EXPECT_TRUE(
        matches("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                "ab",
                *last));
    EXPECT_FALSE(
        matches("\xF0\x9F\x98\x80"
                "ba",
                *last));

    EXPECT_EQ(substring("a1b22c333", "[0-9]+"), (Texts{"1", "22", "333"}));
    // Matches come back as whole characters: four bytes for the first and two for the second, not
    // single bytes.
    EXPECT_EQ(substring("\xF0\x9F\x98\x80x\xC3\xA9y", "[^a-z]"), (Texts{"\xF0\x9F\x98\x80", "\xC3\xA9"}));
    // An expression that does not compile gives the same empty list as one that finds nothing, so
    // callers cannot tell the two apart.
    EXPECT_EQ(substring("abc", "(unclosed"), Texts{});
    EXPECT_EQ(substring("abc", *QMRegularExpression::compile("x")), Texts{});

    // The optional group takes no part in the first match and is left out, not given as an empty
    // text. A position in the list is therefore not a group number: "b" is at index 2 in one match
    // and 3 in the other.
    const auto groups = QMRegularExpression::compile("(a)(x)?(b)");
    ASSERT_TRUE(groups);
    EXPECT_EQ(substringForRegexWithGroups("ab axb", *groups),
              (std::vector<Texts>{{"ab", "a", "b"}, {"axb", "a", "x", "b"}}));
    EXPECT_FALSE(QMRegularExpression::compile("[").has_value());
    EXPECT_EQ(*QMRegularExpression::compile("a+"), *QMRegularExpression::compile("a+"));
    // Equality covers the options as well as the pattern text.
    EXPECT_FALSE(*QMRegularExpression::compile("a+") == *QMRegularExpression::compile("a+", 2));
}

TEST(TextHelpers, WildcardPredicate) {
    EXPECT_TRUE(matches("/Tmp/X.txt", QMWildcardPredicate("/tmp/*.TXT")));
    // The pattern text is a\*b, where the backslash makes the star an ordinary character; the next
    // case shows that it no longer matches an "x".
    EXPECT_TRUE(matches("a*b", QMWildcardPredicate("a\\*b")));
    EXPECT_FALSE(matches("axb", QMWildcardPredicate("a\\*b")));
    EXPECT_TRUE(matches("abc", QMWildcardPredicate("a?c")));
    EXPECT_FALSE(matches("ac", QMWildcardPredicate("a?c")));
    // A truncated sequence is one character, as it is one U+FFFD when read.
    EXPECT_TRUE(
        matches("a\xE2\x82"
                "c",
                QMWildcardPredicate("a?c")));
    // A byte that can never occur in UTF-8 also counts as one character for "?".
    EXPECT_TRUE(
        matches("a\xFF"
                "c",
                QMWildcardPredicate("a?c")));
    EXPECT_TRUE(matches("", QMWildcardPredicate("*")));
    EXPECT_TRUE(matches("aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", QMWildcardPredicate("*a*a*a*a*a*b")));
    // The missing "b" makes the match fail after every way of sharing the letters among the stars,
    // which plain backtracking would try one by one.
    EXPECT_FALSE(matches("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", QMWildcardPredicate("*a*a*a*a*a*b")));
}

// A plain recursive reading of the wildcard rules, for ASCII lower-case texts.
bool referenceLike(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern[0] == '*') {
        // A star either matches nothing and is dropped, or takes one character and stays. Each
        // call shortens the pattern or the text, so the recursion ends; the number of paths can
        // grow quickly, which the short inputs keep small.
        return referenceLike(pattern.substr(1), text) ||
               (!text.empty() && referenceLike(pattern, text.substr(1)));
    }
    if (text.empty()) return false;
    if (pattern[0] == '?' || pattern[0] == text[0]) return referenceLike(pattern.substr(1), text.substr(1));
    return false;
}

TEST(TextHelpers, WildcardPredicateAgreesWithTheRulesOnRandomCases) {
    // The fixed seed gives the same sequence on each run, so a failing case can be repeated.
    std::mt19937 random(20240506);
    const auto randomText = [&](std::string_view alphabet, std::size_t maxLength) {
        // The length runs from 0 to maxLength inclusive, so empty patterns and empty texts are
        // tried too.
        std::string text(random() % (maxLength + 1), ' ');
        for (auto& c : text) c = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        // The alphabet has no backslash or capital letter, since the reference matcher knows
        // neither escapes nor case folding.
        const std::string pattern = randomText("ab*?", 8);
        const std::string text = randomText("ab", 10);
        // Stops at the first disagreement and prints the pattern and text that caused it.
        ASSERT_EQ(QMWildcardPredicate(pattern).evaluate(text), referenceLike(pattern, text))
            << pattern << " vs " << text;
    }
}

TEST(TextHelpers, DigitsAndCase) {
    EXPECT_EQ(digits("a1b22"), "122");
    EXPECT_EQ(excludeDigits("a1b22"), "ab");
    EXPECT_TRUE(containsCaseInsensitive("Hello World", "WORLD"));
    // The search folds to "sse", which occurs at 3 in "grosse": the two sides match although their
    // spellings differ in length.
    EXPECT_TRUE(containsCaseInsensitive("GROSSE", "ße"));
    // Ignoring case does not ignore accents.
    EXPECT_FALSE(containsCaseInsensitive("cafe", "CAFÉ"));
    EXPECT_FALSE(containsCaseInsensitive("abc", ""));
    // A stray lead byte does not swallow the characters after it.
    EXPECT_TRUE(
        containsCaseInsensitive("\xE2"
                                "ab",
                                "A"));
    EXPECT_TRUE(
        containsCaseInsensitive("\xF0"
                                "AB\xC3",
                                "b"));
    EXPECT_TRUE(equalsCaseInsensitive("ÀB", "àb"));
}

TEST(TextHelpers, ReplacingOccurrences) {
    struct Case {
        std::string text, target, with;
        bool caseInsensitive, last;
        std::string expected;
    };
    // "Straße" and "Strasse" fold to the same text, so the direction alone decides which is
    // replaced, and the other keeps its spelling. The last case checks that stray lead bytes
    // survive and do not shift the position of the replacement.
    const std::vector<Case> cases = {
        {"abcab", "ab", "X", false, true, "abcX"},
        {"abcab", "AB", "X", true, true, "abcX"},
        {"abcab", "AB", "X", false, true, "abcab"},
        {"abcab", "ab", "X", false, false, "Xcab"},
        {"abcab", "AB", "X", true, false, "Xcab"},
        {"abcab", "", "X", true, false, "abcab"},
        {"abc", "zz", "X", false, false, "abc"},
        {"Straße/Strasse", "STRASSE", "S", true, false, "S/Strasse"},
        {"Straße/Strasse", "STRASSE", "S", true, true, "Straße/S"},
        {"ÉtÉ", "é", "e", true, true, "Éte"},
        {"\xE2"
         "ab\xE2"
         "ab",
         "B", "X", true, true,
         "\xE2"
         "ab\xE2"
         "aX"},
    };
    for (const auto& c : cases) {
        // Both functions have the same signature, so one pointer can hold either and the table can
        // drive both.
        const auto replace = c.last ? replacingLastOccurrenceOfString : replacingFirstOccurrenceOfString;
        EXPECT_EQ(replace(c.text, c.target, c.with, c.caseInsensitive), c.expected)
            << c.text << " " << c.target;
    }
}

TEST(TextHelpers, SlashesTildesAndBackslashes) {
    EXPECT_EQ(appendingLastTrailingSlash(""), "/");
    EXPECT_EQ(appendingLastTrailingSlash("/a"), "/a/");
    EXPECT_EQ(appendingLastTrailingSlash("/a/"), "/a/");
    // One slash goes, not the whole run of them.
    EXPECT_EQ(removingLastTrailingSlash("/a//"), "/a/");
    // The root path becomes empty, so a caller that needs a path must handle this case.
    EXPECT_EQ(removingLastTrailingSlash("/"), "");
    EXPECT_EQ(removingLastTrailingSlash("/a"), "/a");
    EXPECT_EQ(removeFirstToCharacter("a/b/c", "/"), "/b/c");
    EXPECT_EQ(removeFirstToCharacter("abc", "/"), std::nullopt);
    // A character is what a reader sees: CR LF is one, and so is a letter
    // with its combining accent.
    EXPECT_EQ(removeFirstToCharacter("a\r\nb\nc", "\n"), "\nc");
    // The sole carriage return belongs to the CR LF pair, so the result is none although the byte
    // is present; the next case finds the pair as a whole.
    EXPECT_EQ(removeFirstToCharacter("a\r\nb", "\r"), std::nullopt);
    EXPECT_EQ(removeFirstToCharacter("a\r\nb", "\r\n"), "\r\nb");
    // The first "e" carries an accent and is passed over, so the result starts at the plain one
    // after the slash.
    EXPECT_EQ(removeFirstToCharacter("e\xCC\x81/e", "e"), "e");
    EXPECT_EQ(removeFirstToCharacter("x\xFF/y", "/"), "/y");
    // The three backslashes of the text become six; the literals show twice as many because C++
    // escapes them too.
    EXPECT_EQ(escapeBackslashString("a\\b\\\\"), "a\\\\b\\\\\\\\");
    EXPECT_EQ(replacingFirstTildeWithUsersAsterisk("~/Library"), "/Users/*/Library");
    EXPECT_EQ(replacingFirstTildeWithUsersAsterisk("~"), "/Users/*");
    // A tilde elsewhere in the path is left alone.
    EXPECT_EQ(replacingFirstTildeWithUsersAsterisk("/a/~"), "/a/~");
    EXPECT_EQ(replacingFirstTildeWithUsersAsterisk(""), "");
}

TEST(UTF8, RepairReplacesEachIllFormedSubpart) {
    EXPECT_EQ(utf8Repaired("ok \xC3\xA9"), "ok \xC3\xA9");
    // A truncated three-byte sequence is one subpart; a stray continuation is another.
    EXPECT_EQ(utf8Repaired("\xE2\x82"
                           "a\x80"),
              "\xEF\xBF\xBD"
              "a\xEF\xBF\xBD");
    // Overlong forms and surrogates are ill-formed.
    EXPECT_EQ(utf8Repaired("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // After 0xED a continuation byte above 0x9F is not allowed, so the sequence breaks at once and
    // each of its three bytes is replaced separately.
    EXPECT_EQ(utf8Repaired("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(isValidUTF8("\xF0\x9F\x98\x80"));
    // These bytes would encode U+110000, one past the last code point, U+10FFFF.
    EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));
}

}  // namespace
}  // namespace qm
