/*
 * Gives a policy decision its equality, hash and cache cost. Equality and hash both run off one
 * field list, in which each text field pairs a comparison with a hash that agrees with it, so
 * equal decisions hash alike. Texts are brought to NFC first, with a shortcut for plain ASCII. The
 * cost is computed apart from that list and counts other fields too.
 */
#include "shared/policy/PolicyDecision.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "shared/models/QMHash.h"
#include "shared/models/QMRecord.h"

namespace qm {

namespace {

bool isAscii(std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass this test without the
    // cast.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The composed form of a text, in which canonically equivalent texts agree
// byte for byte; ASCII is its own.
std::string canonical(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // On an ICU failure the text stands for itself; comparison and hash both come through here, so
    // they fall back alike.
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString composed = nfc->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
        status);
    if (U_FAILURE(status)) return std::string(text);
    std::string result;
    composed.toUTF8String(result);
    return result;
}

// Policy texts compare as the server's texts do: by canonical equivalence,
// not by their bytes.
constexpr auto canonicalEqual = [](const std::string& a, const std::string& b) {
    if (a == b) return true;
    // Both must be ASCII for this shortcut: the Kelvin sign U+212A composes to a plain "K", so a
    // mixed pair can still be equal.
    if (isAscii(a) && isAscii(b)) return false;
    return canonical(a) == canonical(b);
};
constexpr auto canonicalHash = [](const std::string& text) {
    // Must give the value the next line would: canonical returns ASCII unchanged, so "K" and the
    // Kelvin sign share a hash.
    if (isAscii(text)) return QMHasher().add(text).value();
    return QMHasher().add(canonical(text)).value();
};

}  // namespace

// Listed in the order the hash feeds them; the other fields take no part.
template <>
struct QMRecordFields<PolicyDecision> {
    using F = PolicyDecision;
    static constexpr auto byCode = [](QMEventActionType type) {
        return QMHasher().add(rawValue(type)).value();
    };
    static constexpr auto list = std::tuple{
        field(&F::policyActionId),
        field(&F::name).comparedBy(canonicalEqual, canonicalHash),
        field(&F::applicationName).comparedBy(canonicalEqual, canonicalHash),
        field(&F::policyEventType).comparedBy(std::equal_to<QMEventActionType>{}, byCode),
        field(&F::policyId).comparedBy(canonicalEqual, canonicalHash),
    };
};

bool PolicyDecision::isImplicitPermit() const {
    return policyActionId == QMPolicyActionId::permit && name.empty() && policyId.empty();
}

bool PolicyDecision::operator==(const PolicyDecision& other) const {
    return recordEqual(*this, other);
}

size_t PolicyDecision::hashValue() const {
    return recordHash(*this);
}

int64_t PolicyDecision::valueInMemorySize() const {
    using hashtext::characterCount;
    // Counts characters, not bytes, so "é" adds 1.
    auto count = [](std::string_view text) { return static_cast<int64_t>(characterCount(text)); };
    int64_t size = 120 + count(name) + count(policyId) + count(applicationId) + count(applicationName);
    // A name "abc" and a policy id "12" without confinement cost 120 + 3 + 2 = 125.
    if (!pinfoldingPolicy) return size;
    for (const auto& rule : pinfoldingPolicy->pfFilePolicy())
        size +=
            count(rule.path().path()) + count(rule.path().pathWithEscapedBackslash()) + fileRuleRecordSize;
    for (const auto& application : pinfoldingPolicy->pfAssociatedApplicationPolicy())
        size += count(application.name()) + count(application.applicationId()) + 32;
    for (const auto& rule : pinfoldingPolicy->pfNetworkPolicy())
        size += count(rule.server().originalValue()) + 56;
    return size;
}

}  // namespace qm
