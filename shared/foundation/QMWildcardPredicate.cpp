#include "shared/foundation/QMWildcardPredicate.h"

#include <cstring>

#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

QMWildcardPredicate::QMWildcardPredicate(std::string_view pattern) : pattern_(pattern) {
    segments_.emplace_back();
    std::string literal;  // literal characters not yet folded into the current segment
    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        Segment& segment = segments_.back();
        const std::string folded = caseFolded(literal);
        if (!segment.pieces.empty() && !segment.pieces.back().anyCharacter) {
            segment.pieces.back().literal += folded;
        } else {
            segment.pieces.push_back(Piece{false, folded});
        }
        segment.literal += folded;
        literal.clear();
    };
    for (std::size_t at = 0; at < pattern.size();) {
        const char c = pattern[at];
        if (c == '*') {
            flushLiteral();
            // Consecutive runs match what one run matches.
            if (!(segments_.size() > 1 && segments_.back().pieces.empty())) segments_.emplace_back();
            ++at;
            continue;
        }
        if (c == '?') {
            flushLiteral();
            segments_.back().pieces.push_back(Piece{true, {}});
            segments_.back().hasAnyCharacter = true;
            ++at;
            continue;
        }
        if (c == '\\' && at + 1 < pattern.size()) ++at;  // the next character is literal
        const std::size_t length = utf8CharacterLength(pattern, at);
        literal.append(pattern.substr(at, length));
        at += length;
    }
    flushLiteral();
}

std::optional<std::size_t> QMWildcardPredicate::matchAt(const Segment& segment, std::string_view text,
                                                        std::size_t at) {
    for (const Piece& piece : segment.pieces) {
        if (piece.anyCharacter) {
            if (at >= text.size()) return std::nullopt;
            at += utf8CharacterLength(text, at);
        } else {
            if (text.size() - at < piece.literal.size() ||
                std::memcmp(text.data() + at, piece.literal.data(), piece.literal.size()) != 0) {
                return std::nullopt;
            }
            at += piece.literal.size();
        }
    }
    return at;
}

std::optional<std::size_t> QMWildcardPredicate::findFrom(const Segment& segment, std::string_view text,
                                                         std::size_t from) {
    const Piece& first = segment.pieces.front();
    if (!first.anyCharacter) {
        // Only places where the leading literal occurs can start a match.
        for (std::size_t at = text.find(first.literal, from); at != std::string_view::npos;
             at = text.find(first.literal, at + 1)) {
            if (const auto end = matchAt(segment, text, at)) return end;
        }
        return std::nullopt;
    }
    for (std::size_t at = from; at < text.size(); at += utf8CharacterLength(text, at)) {
        if (const auto end = matchAt(segment, text, at)) return end;
    }
    return std::nullopt;
}

bool QMWildcardPredicate::evaluate(std::string_view text) const {
    return evaluateFolded(caseFoldedScratch(text));
}

bool QMWildcardPredicate::evaluateFolded(std::string_view text) const {
    const Segment& head = segments_.front();
    if (segments_.size() == 1) {
        const auto end = matchAt(head, text, 0);
        return end && *end == text.size();
    }
    const auto headEnd = matchAt(head, text, 0);
    if (!headEnd) return false;
    std::size_t at = *headEnd;
    for (std::size_t i = 1; i + 1 < segments_.size(); ++i) {
        const auto end = findFrom(segments_[i], text, at);
        if (!end) return false;
        at = *end;
    }
    const Segment& tail = segments_.back();
    if (tail.pieces.empty()) return true;
    if (!tail.hasAnyCharacter) {
        return text.size() - at >= tail.literal.size() && text.ends_with(tail.literal);
    }
    for (std::size_t start = at; start < text.size(); start += utf8CharacterLength(text, start)) {
        const auto end = matchAt(tail, text, start);
        if (end && *end == text.size()) return true;
    }
    return false;
}

}  // namespace qm
