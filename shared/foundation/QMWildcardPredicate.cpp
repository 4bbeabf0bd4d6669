#include "shared/foundation/QMWildcardPredicate.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

// What this thread's evaluations cost: bytes compared, and 64-bit words of
// matching state updated.
thread_local uint64_t steps = 0;

// One character's bytes (1 to 4) as one number; a longer sequence starts with
// a byte of 0x80 or more, so no two characters share a number.
uint32_t characterKey(std::string_view text, std::size_t at, std::size_t length) {
    uint32_t key = 0;
    for (std::size_t i = 0; i < length; ++i) key = (key << 8) | static_cast<uint8_t>(text[at + i]);
    return key;
}

// The leftmost occurrence of `needle` from `from`: the C library's search,
// linear in the text whatever the needle repeats, where a search that tries
// every place takes the text's length times the needle's.
std::size_t findLiteral(std::string_view text, std::string_view needle, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    const void* found = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (!found) {
        steps += text.size() - from;
        return std::string_view::npos;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    steps += at + needle.size() - from;
    return at;
}

}  // namespace

// A segment with "?" as a bit-parallel automaton over characters: bit i of
// the state says the segment's first i + 1 characters end at the character
// just read. Each character read shifts the state and keeps the bits of the
// places that character (or "?") may take, so the text is read once, at a
// cost of the segment's length in 64-bit words per character; the first
// state holding the last bit ends the leftmost match, every match spanning
// the same number of characters. A character at many places of the segment
// keeps a mask of its own, the others their lists of places, so the tables
// stay within a few times the segment.
struct QMWildcardPredicate::CharacterMasks {
    struct Places {
        int32_t mask = -1;  // index into masks, or -1: the places are listed
        std::vector<uint32_t> places;
    };

    std::size_t length = 0;
    std::size_t words = 0;
    // The literal the segment starts with, if any: while no match is under
    // way, the text up to its next occurrence is passed over in one search.
    std::string leading;
    std::vector<uint64_t> anyCharacter;
    std::vector<uint64_t> masks;
    std::vector<Places> characters;
    std::array<int32_t, 128> ascii{};
    std::unordered_map<uint32_t, int32_t> others;

    explicit CharacterMasks(const std::vector<Piece>& pieces) {
        ascii.fill(-1);
        if (!pieces.front().anyCharacter) leading = pieces.front().literal;
        std::vector<std::pair<uint32_t, uint32_t>> literalPlaces;  // (key, place)
        std::vector<uint32_t> anyPlaces;
        for (const Piece& piece : pieces) {
            if (piece.anyCharacter) {
                anyPlaces.push_back(static_cast<uint32_t>(length++));
                continue;
            }
            for (std::size_t at = 0; at < piece.literal.size();) {
                const std::size_t characterLength = utf8CharacterLength(piece.literal, at);
                literalPlaces.emplace_back(characterKey(piece.literal, at, characterLength),
                                           static_cast<uint32_t>(length++));
                at += characterLength;
            }
        }
        words = (length + 63) / 64;
        anyCharacter.assign(words, 0);
        for (const uint32_t place : anyPlaces) anyCharacter[place / 64] |= uint64_t{1} << (place % 64);
        for (const auto& [key, place] : literalPlaces) {
            int32_t& index = key < 128 ? ascii[key] : others.try_emplace(key, -1).first->second;
            if (index < 0) {
                index = static_cast<int32_t>(characters.size());
                characters.emplace_back();
            }
            characters[static_cast<std::size_t>(index)].places.push_back(place);
        }
        for (Places& character : characters) {
            if (character.places.size() <= words) continue;
            character.mask = static_cast<int32_t>(masks.size() / words);
            masks.insert(masks.end(), anyCharacter.begin(), anyCharacter.end());
            uint64_t* mask = masks.data() + masks.size() - words;
            for (const uint32_t place : character.places) mask[place / 64] |= uint64_t{1} << (place % 64);
            character.places.clear();
            character.places.shrink_to_fit();
        }
    }

    const Places* placesOf(uint32_t key) const {
        int32_t index = -1;
        if (key < 128) {
            index = ascii[key];
        } else if (const auto found = others.find(key); found != others.end()) {
            index = found->second;
        }
        return index < 0 ? nullptr : &characters[static_cast<std::size_t>(index)];
    }

    std::optional<std::size_t> findFrom(std::string_view text, std::size_t from) const {
        thread_local std::vector<uint64_t> stateBuffer;
        thread_local std::vector<uint64_t> nextBuffer;
        if (stateBuffer.size() < words) {
            stateBuffer.resize(words);
            nextBuffer.resize(words);
        }
        uint64_t* state = stateBuffer.data();
        uint64_t* next = nextBuffer.data();
        std::fill_n(state, words, 0);
        const std::size_t lastWord = (length - 1) / 64;
        const uint64_t lastBit = uint64_t{1} << ((length - 1) % 64);
        uint64_t read = 0;
        bool idle = true;
        for (std::size_t at = from; at < text.size();) {
            if (idle && !leading.empty()) {
                at = findLiteral(text, leading, at);
                if (at == std::string_view::npos) break;
            }
            const std::size_t characterLength = utf8CharacterLength(text, at);
            const Places* character = placesOf(characterKey(text, at, characterLength));
            at += characterLength;
            // Shifted in, with a match starting at this character, and kept
            // where the character may stand: one pass over the words.
            const uint64_t* mask = anyCharacter.data();
            if (character && character->mask >= 0) {
                mask = masks.data() + static_cast<std::size_t>(character->mask) * words;
            }
            uint64_t carry = 1;
            uint64_t live = 0;
            if (!character || character->mask >= 0) {
                for (std::size_t w = 0; w < words; ++w) {
                    const uint64_t value = state[w];
                    state[w] = ((value << 1) | carry) & mask[w];
                    carry = value >> 63;
                    live |= state[w];
                }
            } else {
                for (std::size_t w = 0; w < words; ++w) {
                    const uint64_t value = state[w];
                    state[w] = (value << 1) | carry;
                    carry = value >> 63;
                    next[w] = state[w] & anyCharacter[w];
                }
                for (const uint32_t place : character->places) {
                    const uint64_t bit = uint64_t{1} << (place % 64);
                    next[place / 64] |= state[place / 64] & bit;
                }
                std::swap(state, next);
                for (std::size_t w = 0; w < words; ++w) live |= state[w];
            }
            idle = live == 0;
            ++read;
            if (state[lastWord] & lastBit) {
                steps += 2 * read * words;
                return at;
            }
        }
        steps += 2 * read * words;
        return std::nullopt;
    }
};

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
    // The head is only ever matched at the start, so only the segments after
    // a "*" are looked for.
    for (std::size_t i = 1; i < segments_.size(); ++i) {
        Segment& segment = segments_[i];
        if (!segment.hasAnyCharacter) continue;
        // Ill-formed bytes in a literal may match the start of a longer
        // character of the text, which a reading by whole characters would
        // miss: such a segment keeps the search by places.
        const bool wellFormed = std::all_of(segment.pieces.begin(), segment.pieces.end(),
                                            [](const Piece& piece) { return isValidUTF8(piece.literal); });
        if (!wellFormed) continue;
        segment.masks = std::make_shared<const CharacterMasks>(segment.pieces);
        segment.characters = segment.masks->length;
    }
}

std::optional<std::size_t> QMWildcardPredicate::matchAt(const Segment& segment, std::string_view text,
                                                        std::size_t at) {
    for (const Piece& piece : segment.pieces) {
        if (piece.anyCharacter) {
            if (at >= text.size()) return std::nullopt;
            at += utf8CharacterLength(text, at);
            ++steps;
        } else {
            steps += piece.literal.size();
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
    if (!segment.hasAnyCharacter) {
        const std::size_t at = findLiteral(text, segment.literal, from);
        if (at == std::string_view::npos) return std::nullopt;
        return at + segment.literal.size();
    }
    if (segment.masks) return segment.masks->findFrom(text, from);
    const Piece& first = segment.pieces.front();
    if (!first.anyCharacter) {
        // Only places where the leading literal occurs can start a match.
        for (std::size_t at = findLiteral(text, first.literal, from); at != std::string_view::npos;
             at = findLiteral(text, first.literal, at + 1)) {
            if (const auto end = matchAt(segment, text, at)) return end;
        }
        return std::nullopt;
    }
    for (std::size_t at = from; at < text.size(); at += utf8CharacterLength(text, at)) {
        if (const auto end = matchAt(segment, text, at)) return end;
    }
    return std::nullopt;
}

uint64_t QMWildcardPredicate::matchingSteps() {
    return steps;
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
        steps += tail.literal.size();
        return text.size() - at >= tail.literal.size() && text.ends_with(tail.literal);
    }
    return matchesAtEnd(tail, text, at);
}

bool QMWildcardPredicate::matchesAtEnd(const Segment& segment, std::string_view text, std::size_t from) {
    if (segment.masks) {
        // Every match spans the same number of characters, so only one place
        // can end at the text's end: that many characters before it.
        std::size_t characters = 0;
        for (std::size_t at = from; at < text.size(); at += utf8CharacterLength(text, at)) ++characters;
        steps += 2 * (text.size() - from);
        if (characters < segment.characters) return false;
        std::size_t start = from;
        for (std::size_t skip = characters - segment.characters; skip > 0; --skip)
            start += utf8CharacterLength(text, start);
        const auto end = matchAt(segment, text, start);
        return end && *end == text.size();
    }
    for (std::size_t start = from; start < text.size(); start += utf8CharacterLength(text, start)) {
        const auto end = matchAt(segment, text, start);
        if (end && *end == text.size()) return true;
    }
    return false;
}

}  // namespace qm
