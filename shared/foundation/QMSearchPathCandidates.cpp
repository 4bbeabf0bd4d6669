/*
 * Builds an index once from a pattern list, then answers each query with hash lookups on slices of
 * the folded path. The constructor files each entry in just one place: under its folded head, else
 * under its folded tail, else in the list offered for every query. A query starts from that list,
 * adds what the path's beginnings and endings find, then sorts the result. Keys and paths must be
 * folded alike, since they are compared byte for byte.
 */
#include "shared/foundation/QMSearchPathCandidates.h"

#include <algorithm>

#include "shared/foundation/QMCaseFolding.h"

namespace qm {

namespace {

// A literal head or tail of a wildcard pattern. "?" stands for any one
// character and "*" for any run: neither is part of one. A backslash is an
// ordinary character here, as it is to the pattern's matcher.
std::string_view literalHead(std::string_view text) {
    return text.substr(0, std::min(text.find_first_of("*?"), text.size()));
}

std::string_view literalTail(std::string_view text) {
    // A "?" after the last "*" discards the whole tail: "*.DMG" gives ".DMG", but "*a?b" gives
    // nothing and its entry goes to always_.
    const size_t star = text.rfind('*');
    const std::string_view tail = star == std::string_view::npos ? std::string_view() : text.substr(star + 1);
    return tail.find('?') == std::string_view::npos ? tail : std::string_view();
}

}  // namespace

void QMSearchPathCandidates::Keyed::add(std::string key, uint32_t entry) {
    if (std::find(lengths.begin(), lengths.end(), key.size()) == lengths.end()) lengths.push_back(key.size());
    byKey[std::move(key)].push_back(entry);
}

void QMSearchPathCandidates::Keyed::finish() {
    // Ascending order lets candidates() stop at the first length longer than the path.
    std::sort(lengths.begin(), lengths.end());
}

QMSearchPathCandidates::QMSearchPathCandidates(std::span<const QMSearchPath* const> patterns)
    : count_(patterns.size()) {
    for (uint32_t entry = 0; entry < patterns.size(); ++entry) {
        const QMSearchPath* pattern = patterns[entry];
        // The expression test is needed besides the wildcard one: "regex:a*b" contains a "*", yet
        // "regex:a" is no beginning of the paths it matches.
        if (!pattern || pattern->isContainsRegex() || !pattern->containsWildcard()) {
            // A literal is compared whole; a caller that keeps literals here
            // gets them tried like the rest.
            always_.push_back(entry);
            continue;
        }
        const std::string_view text = pattern->path();
        if (const std::string_view head = literalHead(text); !head.empty()) {
            heads_.add(caseFolded(head), entry);
        } else if (const std::string_view tail = literalTail(text); !tail.empty()) {
            tails_.add(caseFolded(tail), entry);
        } else {
            always_.push_back(entry);
        }
    }
    heads_.finish();
    tails_.finish();
}

void QMSearchPathCandidates::candidates(std::initializer_list<std::string_view> paths,
                                        std::vector<uint32_t>& out) const {
    out.assign(always_.begin(), always_.end());
    const auto gather = [&out](const std::vector<uint32_t>* found) {
        if (found) out.insert(out.end(), found->begin(), found->end());
    };
    const auto lookUp = [](const Keyed& keyed, std::string_view key) -> const std::vector<uint32_t>* {
        const auto found = keyed.byKey.find(key);
        return found == keyed.byKey.end() ? nullptr : &found->second;
    };
    for (const std::string_view path : paths) {
        if (path.empty()) continue;
        const std::string_view folded = caseFoldedScratch(path);
        for (const size_t length : heads_.lengths) {
            if (length > folded.size()) break;
            gather(lookUp(heads_, folded.substr(0, length)));
        }
        for (const size_t length : tails_.lengths) {
            if (length > folded.size()) break;
            gather(lookUp(tails_, folded.substr(folded.size() - length)));
        }
    }
    // Entries arrive grouped by key, and two paths can find the same one; sorting restores pattern
    // order and puts duplicates side by side for unique.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace qm
