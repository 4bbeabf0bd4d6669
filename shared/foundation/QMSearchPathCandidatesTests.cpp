#include "shared/foundation/QMSearchPathCandidates.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace candidates_tests {

std::vector<const QMSearchPath*> pointers(const std::vector<std::unique_ptr<QMSearchPath>>& owned) {
    std::vector<const QMSearchPath*> list;
    for (const auto& pattern : owned) list.push_back(pattern.get());
    return list;
}

std::vector<std::unique_ptr<QMSearchPath>> patternsOf(const std::vector<std::string>& texts) {
    std::vector<std::unique_ptr<QMSearchPath>> owned;
    for (const auto& text : texts)
        owned.push_back(text.empty() ? nullptr : std::make_unique<QMSearchPath>(text));
    return owned;
}

// Every entry that matches one of the paths, tried one by one in order.
std::vector<uint32_t> matchingInOrder(const std::vector<const QMSearchPath*>& patterns,
                                      std::initializer_list<std::string_view> paths,
                                      const std::vector<uint32_t>& tried) {
    std::vector<uint32_t> matching;
    for (const uint32_t entry : tried) {
        const QMSearchPath* pattern = patterns[entry];
        bool matches = pattern == nullptr;
        for (const auto path : paths) matches = matches || pattern->isMatching(path);
        if (matches) matching.push_back(entry);
    }
    return matching;
}

std::vector<uint32_t> everyEntry(size_t count) {
    std::vector<uint32_t> entries(count);
    for (uint32_t i = 0; i < count; ++i) entries[i] = i;
    return entries;
}

// Pieces that patterns and paths are made of: case pairs a plain lower-casing
// gets wrong ("ß" folds to "ss", the Kelvin sign to "k"), the pattern
// characters, a backslash and separators.
const std::vector<std::string> kPieces = {"a",  "A",  "b",  "k",    "K",    "\u212A", "s",     "S",
                                          "ss", "ß",  "é",  "É",    "/",    ".",      ".app",  "*",
                                          "?",  "\\", "/x", "Tool", "tool", "**",     "regex:"};

std::string randomText(std::mt19937& random, size_t maxPieces, bool patternCharacters) {
    std::uniform_int_distribution<size_t> count(0, maxPieces);
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::string text;
    for (size_t n = count(random); n > 0; --n) {
        const std::string& piece = kPieces[pick(random)];
        if (!patternCharacters && (piece.find_first_of("*?") != std::string::npos || piece == "regex:"))
            continue;
        text += piece;
    }
    return text;
}

// A path the pattern matches, more often than a random one does: each "*"
// becomes a random run, each "?" one character, and the case may flip.
std::string pathFrom(const std::string& pattern, std::mt19937& random) {
    std::string path;
    for (const char c : pattern) {
        if (c == '*')
            path += randomText(random, 2, false);
        else if (c == '?')
            path += "q";
        else if (c >= 'a' && c <= 'z' && random() % 2)
            path += static_cast<char>(c - 'a' + 'A');
        else
            path += c;
    }
    return path;
}

}  // namespace candidates_tests

using namespace candidates_tests;

TEST(QMSearchPathCandidatesTests, KeepsOnlyPatternsWhoseLiteralHeadOrTailFits) {
    const auto owned = patternsOf({
        "/Applications/Tool1*.app/*",  // 0: head
        "/Applications/Tool2*",        // 1: head
        "*.DMG",                       // 2: tail
        "*/bin/*",                     // 3: neither: always
        "regex:^/usr/.*",              // 4: expression: always
        "",                            // 5: no pattern: always
        "/usr/local/bin/too?*",        // 6: head up to the "?"
        "/USR/*/tool",                 // 7: head, folded
    });
    const auto patterns = pointers(owned);
    const QMSearchPathCandidates index(patterns);
    struct Case {
        std::string path;
        std::string bundlePath;
        std::vector<uint32_t> candidates;
    };
    const std::vector<Case> cases = {
        {"/usr/local/bin/tool", "", {3, 4, 5, 6, 7}},
        {"/Applications/TOOL1x.app/Contents/MacOS/t", "/Applications/Tool1x.app", {0, 3, 4, 5}},
        {"/Users/u/Downloads/setup.dmg", "", {2, 3, 4, 5}},
        {"/opt/x", "/Applications/Tool2.app", {1, 3, 4, 5}},
        {"", "", {3, 4, 5}},
    };
    std::vector<uint32_t> found;
    for (const auto& c : cases) {
        index.candidates({c.path, c.bundlePath}, found);
        EXPECT_EQ(found, c.candidates) << c.path << " | " << c.bundlePath;
    }
}

// The pre-filtered lookup against trying every pattern in order, over
// generated patterns and paths; the seed is fixed so that a failure repeats.
TEST(QMSearchPathCandidatesTests, GivesTheAnswersOfTryingEveryPatternInOrder) {
    const uint32_t seed = 20261215;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    size_t matches = 0, tried = 0, offered = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> texts;
        for (int i = 0; i < 60; ++i) {
            std::string text = randomText(random, 6, true);
            // Mostly wildcard patterns, the kind the pre-filter sorts.
            if (random() % 4 != 0 && text.find('*') == std::string::npos)
                text.insert(random() % (text.size() + 1), "*");
            texts.push_back(std::move(text));
        }
        const auto owned = patternsOf(texts);
        const auto patterns = pointers(owned);
        const QMSearchPathCandidates index(patterns);
        std::vector<uint32_t> found;
        for (int probe = 0; probe < 200; ++probe) {
            const std::string& source = texts[random() % texts.size()];
            const std::string path = random() % 3 ? pathFrom(source, random) : randomText(random, 6, false);
            const std::string bundle = random() % 2 ? pathFrom(texts[random() % texts.size()], random) : "";
            index.candidates({path, bundle}, found);
            const auto expected = matchingInOrder(patterns, {path, bundle}, everyEntry(patterns.size()));
            const auto actual = matchingInOrder(patterns, {path, bundle}, found);
            ASSERT_EQ(actual, expected)
                << "round " << round << ", path \"" << path << "\", bundle \"" << bundle << "\"";
            matches += expected.size();
            tried += found.size();
            offered += patterns.size();
        }
    }
    // Not a vacuous comparison: paths matched patterns, and the pre-filter
    // left most patterns untried.
    EXPECT_GT(matches, 1000u);
    EXPECT_LT(tried * 2, offered);
}

}  // namespace
}  // namespace qm
