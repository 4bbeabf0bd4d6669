/*
 * Searches, replaces and filters UTF-8 texts, working on byte offsets but taking care not to split
 * characters. Expression and wildcard helpers delegate to their own types, while the replacing
 * functions and the case-insensitive search share findOccurrence. When case is ignored, that
 * search runs on a folded copy and maps the hit back to the original text, because folding can
 * change lengths. Character boundaries for removeFirstToCharacter come from ICU instead. No state
 * is kept between calls.
 */
#include "shared/foundation/QMTextHelpers.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

// Tests ASCII digits independently of the locale. Bytes of multi-byte UTF-8 characters are all
// 0x80 or above, so they never pass as digits.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The text case-folded character by character, remembering where each
// character's folding starts, so that a match in the folding maps back to a
// range of whole characters of the text.
struct FoldedText {
    std::string folded;
    std::vector<std::size_t> foldedStarts;    // per character: where its folding starts
    std::vector<std::size_t> originalStarts;  // per character: where it starts in the text

    explicit FoldedText(std::string_view text) {
        for (std::size_t at = 0; at < text.size();) {
            // The loop relies on a length of at least 1 to move forward, also at an ill-formed
            // byte.
            const std::size_t length = utf8CharacterLength(text, at);
            foldedStarts.push_back(folded.size());
            originalStarts.push_back(at);
            appendCaseFolded(text.substr(at, length), folded);
            at += length;
        }
        // One closing entry marks the end of both texts, so a match that reaches the end also
        // finds its boundary.
        foldedStarts.push_back(folded.size());
        originalStarts.push_back(text.size());
    }

    // The range in the text whose folding is folded[start, start + length),
    // when both ends fall on character boundaries.
    std::optional<std::pair<std::size_t, std::size_t>> originalRange(std::size_t start,
                                                                     std::size_t length) const {
        // The starts are in ascending order, so a binary search finds each end. For "aßb", folded
        // to "assb", they are 0, 1, 3 and 4: "ss" at 1 ends at 3 and maps to the ß, while a single
        // "s" at 1 ends at 2, inside the ß, and gives none.
        const auto first = std::lower_bound(foldedStarts.begin(), foldedStarts.end(), start);
        const auto last = std::lower_bound(first, foldedStarts.end(), start + length);
        if (first == foldedStarts.end() || *first != start || last == foldedStarts.end() ||
            *last != start + length) {
            return std::nullopt;
        }
        const std::size_t from = originalStarts[static_cast<std::size_t>(first - foldedStarts.begin())];
        const std::size_t to = originalStarts[static_cast<std::size_t>(last - foldedStarts.begin())];
        return std::pair{from, to - from};
    }
};

// The byte range of the first or last occurrence of target in text.
std::optional<std::pair<std::size_t, std::size_t>> findOccurrence(std::string_view text,
                                                                  std::string_view target,
                                                                  bool caseInsensitive, bool last) {
    // Searching for an empty target would succeed at once, and a replacement would then insert
    // text; none keeps the text unchanged.
    if (target.empty()) return std::nullopt;
    if (!caseInsensitive) {
        const std::size_t at = last ? text.rfind(target) : text.find(target);
        if (at == std::string_view::npos) return std::nullopt;
        return std::pair{at, target.size()};
    }
    const FoldedText folded(text);
    const std::string needle = caseFolded(target);
    std::size_t at = last ? folded.folded.rfind(needle) : folded.folded.find(needle);
    // A hit that cuts through a character's folding is skipped and the search moves on by one
    // byte, not by the needle's length, since the next valid hit may overlap it. Looking for the
    // last "ss" in "ßs", folded to "sss", tries 1, which lies inside the ß, and then accepts 0.
    while (at != std::string::npos) {
        if (auto range = folded.originalRange(at, needle.size())) return range;
        if (last) {
            // Without this stop, at - 1 would wrap to the largest value and the search would start
            // over from the end.
            if (at == 0) break;
            at = folded.folded.rfind(needle, at - 1);
        } else {
            at = folded.folded.find(needle, at + 1);
        }
    }
    return std::nullopt;
}

std::string replacing(std::string_view text, std::string_view target, std::string_view with,
                      bool caseInsensitive, bool last) {
    // The range refers to the original text, so everything outside it keeps its exact bytes and
    // case, ill-formed bytes included.
    const auto range = findOccurrence(text, target, caseInsensitive, last);
    std::string result(text);
    if (range) result.replace(range->first, range->second, with);
    return result;
}

}  // namespace

bool matches(std::string_view text, const QMRegularExpression& regex) {
    return regex.matches(text);
}

bool matches(std::string_view text, const QMWildcardPredicate& predicate) {
    return predicate.evaluate(text);
}

std::vector<std::string> substring(std::string_view text, const QMRegularExpression& regex) {
    return regex.matchTexts(text);
}

std::vector<std::string> substring(std::string_view text, std::string_view pattern) {
    // Compiles on each call; for repeated use, the overload taking a compiled expression avoids
    // that cost.
    const auto regex = QMRegularExpression::compile(pattern);
    if (!regex) return {};
    return regex->matchTexts(text);
}

std::vector<std::vector<std::string>> substringForRegexWithGroups(std::string_view text,
                                                                  const QMRegularExpression& regex) {
    return regex.matchGroups(text);
}

std::string digits(std::string_view text) {
    std::string result;
    std::copy_if(text.begin(), text.end(), std::back_inserter(result), isDigit);
    return result;
}

std::string excludeDigits(std::string_view text) {
    std::string result;
    // Dropping single bytes leaves the other characters whole, since a digit byte is never part of
    // a longer one.
    std::copy_if(text.begin(), text.end(), std::back_inserter(result), [](char c) { return !isDigit(c); });
    return result;
}

bool containsCaseInsensitive(std::string_view text, std::string_view search) {
    if (search.empty()) return false;
    // A hit must cover whole characters, so "s" is not found in "ß" although "ss" is.
    return findOccurrence(text, search, true, false).has_value();
}

std::string replacingFirstOccurrenceOfString(std::string_view text, std::string_view target,
                                             std::string_view with, bool caseInsensitive) {
    return replacing(text, target, with, caseInsensitive, false);
}

std::string replacingLastOccurrenceOfString(std::string_view text, std::string_view target,
                                            std::string_view with, bool caseInsensitive) {
    return replacing(text, target, with, caseInsensitive, true);
}

std::string appendingLastTrailingSlash(std::string_view text) {
    std::string result(text);
    if (!text.ends_with('/')) result += '/';
    return result;
}

std::string removingLastTrailingSlash(std::string_view text) {
    if (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::string> removeFirstToCharacter(std::string_view text, std::string_view element) {
    if (element.empty()) return std::nullopt;
    std::size_t at = text.find(element);
    // Leaves before the costlier boundary analysis when the bytes do not occur at all.
    if (at == std::string_view::npos) return std::nullopt;
    // Only an occurrence that is a whole character counts: the line feed of a
    // CR LF pair, or a letter under a combining accent, is part of another.
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Opened over UTF-8, the text is indexed in bytes, so the offsets from find can be given to
    // isBoundary without conversion.
    UText* const utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    const UniqueHandle<UText, utext_close> utextOwner(utext);
    if (characters) characters->setText(utext, status);
    // isBoundary takes 32-bit offsets, so a longer text, like an ICU failure, falls back to the
    // first occurrence of the bytes.
    if (!characters || U_FAILURE(status) || text.size() > INT32_MAX) return std::string(text.substr(at));
    // In "a\r\nb\nc" the line feed at 2 lies inside the CR LF pair and is passed over; the one at
    // 4 has a boundary on both sides, and the result is "\nc".
    for (; at != std::string_view::npos; at = text.find(element, at + 1)) {
        if (characters->isBoundary(static_cast<int32_t>(at)) &&
            characters->isBoundary(static_cast<int32_t>(at + element.size()))) {
            return std::string(text.substr(at));
        }
    }
    return std::nullopt;
}

std::string escapeBackslashString(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') result += '\\';
        result += c;
    }
    return result;
}

std::string replacingFirstTildeWithUsersAsterisk(std::string_view text) {
    if (!text.starts_with('~')) return std::string(text);
    return "/Users/*" + std::string(text.substr(1));
}

}  // namespace qm
