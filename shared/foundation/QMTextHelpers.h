#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/QMRegularExpression.h"
#include "shared/foundation/QMWildcardPredicate.h"

namespace qm {

// Text helpers over UTF-8 texts. None fails: each gives nothing, an empty
// result or the text unchanged, as its comment says.

// Whether the expression finds a match anywhere in the text.
bool matches(std::string_view text, const QMRegularExpression& regex);
// Whether the predicate accepts the text.
bool matches(std::string_view text, const QMWildcardPredicate& predicate);

// The texts of all matches, in order.
std::vector<std::string> substring(std::string_view text, const QMRegularExpression& regex);
// The same for a pattern compiled here with no options; an invalid pattern
// gives an empty list.
std::vector<std::string> substring(std::string_view text, std::string_view pattern);
// For every match, its whole text and then the texts of the capture groups
// that took part in it.
std::vector<std::vector<std::string>> substringForRegexWithGroups(std::string_view text,
                                                                  const QMRegularExpression& regex);

// Only the characters "0" to "9", in order; and the text without them.
std::string digits(std::string_view text);
std::string excludeDigits(std::string_view text);

// Whether search occurs in the text, ignoring case; an empty search never does.
bool containsCaseInsensitive(std::string_view text, std::string_view search);

// The text with the first (searching from the start) or the last (searching
// from the end) occurrence of target replaced; unchanged when target is empty
// or does not occur.
std::string replacingFirstOccurrenceOfString(std::string_view text, std::string_view target,
                                             std::string_view with, bool caseInsensitive);
std::string replacingLastOccurrenceOfString(std::string_view text, std::string_view target,
                                            std::string_view with, bool caseInsensitive);

// The text ending in exactly what it ended in plus "/" unless it already ends
// in "/"; the empty text gives "/".
std::string appendingLastTrailingSlash(std::string_view text);
// The text less one final "/", if it has one.
std::string removingLastTrailingSlash(std::string_view text);

// The text from the first occurrence of element (included) to the end; none
// when it does not occur. For a/b/c and "/" that is /b/c.
std::optional<std::string> removeFirstToCharacter(std::string_view text, std::string_view element);

// Every "\" doubled.
std::string escapeBackslashString(std::string_view text);

// A leading "~" replaced by "/Users/*"; any other text unchanged.
std::string replacingFirstTildeWithUsersAsterisk(std::string_view text);

}  // namespace qm
