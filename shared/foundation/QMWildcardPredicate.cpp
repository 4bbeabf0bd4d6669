#include "shared/foundation/QMWildcardPredicate.h"

#include <cstring>

#include "shared/foundation/QMCaseFolding.h"

namespace qm {

namespace {

// The length of the UTF-8 sequence that starts with this byte; a stray byte
// counts as one character.
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

}  // namespace

QMWildcardPredicate::QMWildcardPredicate(std::string_view pattern) : pattern_(pattern) {
    std::string literals;  // the current run of literal characters, folded as one text
    const auto flushLiterals = [&] {
        const std::string folded = caseFolded(literals);
        for (std::size_t at = 0; at < folded.size();) {
            const std::size_t length = characterLength(folded, at);
            Element element{Element::Kind::literal, static_cast<uint8_t>(length), {}};
            std::memcpy(element.bytes, folded.data() + at, length);
            elements_.push_back(element);
            at += length;
        }
        literals.clear();
    };
    for (std::size_t at = 0; at < pattern.size();) {
        const char c = pattern[at];
        if (c == '*' || c == '?') {
            flushLiterals();
            const auto kind = c == '*' ? Element::Kind::anyRun : Element::Kind::anyCharacter;
            // Consecutive runs match what one run matches.
            if (!(kind == Element::Kind::anyRun && !elements_.empty() && elements_.back().kind == kind)) {
                elements_.push_back(Element{kind, 0, {}});
            }
            ++at;
            continue;
        }
        if (c == '\\' && at + 1 < pattern.size()) ++at;  // the next character is literal
        const std::size_t length = characterLength(pattern, at);
        literals.append(pattern.substr(at, length));
        at += length;
    }
    flushLiterals();
}

bool QMWildcardPredicate::evaluate(std::string_view text) const { return evaluateFolded(caseFoldedScratch(text)); }

bool QMWildcardPredicate::evaluateFolded(std::string_view text) const {
    // Greedy matching that remembers the last run and retries it one
    // character longer on a mismatch: linear in practice, never recursive.
    const std::size_t count = elements_.size();
    std::size_t element = 0;
    std::size_t at = 0;
    std::size_t runElement = count;  // none yet
    std::size_t runResume = 0;
    while (at < text.size()) {
        if (element < count) {
            const Element& e = elements_[element];
            if (e.kind == Element::Kind::anyRun) {
                runElement = element++;
                runResume = at;
                continue;
            }
            if (e.kind == Element::Kind::anyCharacter) {
                ++element;
                at += characterLength(text, at);
                continue;
            }
            if (text.size() - at >= e.length && std::memcmp(text.data() + at, e.bytes, e.length) == 0) {
                ++element;
                at += e.length;
                continue;
            }
        }
        if (runElement == count) return false;
        element = runElement + 1;
        runResume += characterLength(text, runResume);
        at = runResume;
    }
    while (element < count && elements_[element].kind == Element::Kind::anyRun) ++element;
    return element == count;
}

}  // namespace qm
