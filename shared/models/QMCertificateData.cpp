/*
 * Compares, hashes, searches and converts certificate summaries. One field table drives equality,
 * hashing and JSON through the record helpers, while contains bypasses it and searches lower-cased
 * copies of the subjects.
 */
#include "shared/models/QMCertificateData.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x80.
bool isASCII(const std::string& text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Plain arithmetic keeps the result independent of the C locale, unlike std::tolower.
char asciiLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLowered(const std::string& text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return lower;
}

std::string lowerCased(const std::string& text) {
    if (isASCII(text)) return asciiLowered(text);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string lower;
    unicode.toUTF8String(lower);
    return lower;
}

}  // namespace

template <>
struct QMRecordFields<QMCertificateData> {
    using C = QMCertificateData;
    // Only the subject tells certificates apart, whatever its case.
    static constexpr auto subjectEqual = [](const std::string& a, const std::string& b) {
        return equalsCaseInsensitive(a, b);
    };
    // FNV-1a over the folded subject, folded into the thread's scratch buffer so that hashing
    // allocates nothing once the buffer has grown.
    static constexpr auto subjectHash = [](const std::string& subject) {
        std::uint64_t hash = 0xcbf29ce484222325ULL;
        for (const char c : caseFoldedScratch(subject)) {
            // The cast keeps a negative char from spreading its sign into the upper 56 bits of the
            // hash.
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
        return hash;
    };
    // JSON keys and member names differ, as with validCert and isValid, so a member can be renamed
    // without changing the format.
    static constexpr auto list = std::tuple{
        field("sha", &C::sha256Hash).notCompared(),
        field("subject", &C::subject).comparedBy(subjectEqual, subjectHash),
        field("validCert", &C::isValid).notCompared(),
    };
};

bool QMCertificateData::contains(const QMCertificateData& other) const {
    // An empty other subject is found at position 0, so every certificate contains it.
    return lowerCased(subject).find(lowerCased(other.subject)) != std::string::npos;
}

bool QMCertificateData::operator==(const QMCertificateData& other) const {
    return recordEqual(*this, other);
}

std::size_t QMCertificateData::hashValue() const {
    return recordHash(*this);
}

std::string QMCertificateData::description() const {
    return "Certificate Info: sha256Hash " + std::string(sha256Hash.hexStr()) + ", subject " + subject +
           ", isValid " + (isValid ? "true" : "false");
}

QMCertificateData QMCertificateData::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMCertificateData());
}

nlohmann::ordered_json QMCertificateData::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
