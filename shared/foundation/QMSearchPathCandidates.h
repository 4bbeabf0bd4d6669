#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/foundation/QMSearchPath.h"

namespace qm {

// Which of a list of path patterns may match a path, told without trying
// them: a lookup with a thousand patterns would otherwise run a thousand
// matchers. A wildcard pattern can only match a path whose case folding
// starts with the folding of the pattern's literal head (the text before its
// first "*" or "?"), and, when it has none, ends with the folding of its
// literal tail (the text after its last "*", when that has no "?"). A pattern
// with neither, a regular expression and an entry without a pattern are
// candidates for every path. The candidates are a superset of the patterns
// that match, so trying them in order gives the answers trying every pattern
// in order gives.
class QMSearchPathCandidates {
  public:
    // Entry i is patterns[i]; a null entry is a candidate for every path.
    explicit QMSearchPathCandidates(std::span<const QMSearchPath* const> patterns);

    // The numbers of the entries that may match at least one of the paths,
    // ascending and each once, replacing what `out` held. An empty path
    // makes no entry a candidate (an empty path matches nothing), but every
    // entry without a pattern is one.
    void candidates(std::initializer_list<std::string_view> paths, std::vector<uint32_t>& out) const;

    size_t size() const { return count_; }

  private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    struct Keyed {
        // Entries by the folded key, and the distinct key lengths, shortest first.
        std::unordered_map<std::string, std::vector<uint32_t>, TextHash, std::equal_to<>> byKey;
        std::vector<size_t> lengths;
        void add(std::string key, uint32_t entry);
        void finish();
    };

    size_t count_ = 0;
    Keyed heads_;
    Keyed tails_;
    std::vector<uint32_t> always_;
};

}  // namespace qm
