/*
 * Checks two options of a record's field list on a small test-only type: a field that counts in
 * equality but not in the hash, and a field whose decoder reads another field of the same record.
 * Limit passes its comparison, hash and decoding to the shared record functions, which work from
 * its field list, so the list itself is what these tests exercise.
 */
#include "shared/models/QMRecord.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {

namespace {

// A rule whose limit is read in the unit its kind names, and whose serial number tells copies apart
// without taking part in the hash.
struct Limit {
    std::int64_t serial = 0;
    std::string kind;
    std::int64_t bytes = 0;

    bool operator==(const Limit& other) const;
    std::size_t hashValue() const;
    static Limit fromJSON(const QMJSONObject& json);
};

// Reads kind from the record being built, so kind has to be decoded already. An amount of 2 gives
// 2 * 1024 * 1024 = 2097152 for "megabytes" and stays 2 for other kinds.
constexpr auto bytesInKindUnit = [](const QMJSONObject& json, std::string_view key, const Limit& limit) {
    const auto amount = json.required<std::int64_t>(key);
    return limit.kind == "megabytes" ? amount * 1024 * 1024 : amount;
};

}  // namespace

template <>
struct QMRecordFields<Limit> {
    // The order matters: with amount ahead of kind, the decoder would still see the default kind
    // and would not scale.
    static constexpr auto list = std::tuple{
        field("serial", &Limit::serial).notHashed(),
        field("kind", &Limit::kind),
        field("amount", &Limit::bytes).decodedBy(bytesInKindUnit),
    };
};

namespace {

bool Limit::operator==(const Limit& other) const {
    return recordEqual(*this, other);
}
std::size_t Limit::hashValue() const {
    return recordHash(*this);
}
Limit Limit::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, Limit());
}

TEST(QMRecord, ACompareOnlyFieldPartsRecordsButNotTheirHashes) {
    const Limit limit{1, "bytes", 10};
    EXPECT_EQ(limit, (Limit{1, "bytes", 10}));
    EXPECT_EQ(limit.hashValue(), (Limit{1, "bytes", 10}).hashValue());
    EXPECT_NE(limit, (Limit{2, "bytes", 10}));
    EXPECT_EQ(limit.hashValue(), (Limit{2, "bytes", 10}).hashValue());
    EXPECT_NE(limit.hashValue(), (Limit{1, "bytes", 11}).hashValue());
}

TEST(QMRecord, AFieldDecoderSeesTheFieldsListedBeforeIt) {
    struct Case {
        const char* json;
        std::int64_t bytes;
    } cases[] = {
        {R"({"serial": 1, "kind": "megabytes", "amount": 2})", 2 * 1024 * 1024},
        {R"({"serial": 1, "kind": "bytes", "amount": 2})", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeWithFullErrorDescription<Limit>(c.json).bytes, c.bytes);
    }
    // The amount is missing here, and the decoder's required read turns that into an error instead
    // of leaving bytes at 0.
    EXPECT_THROW(decodeWithFullErrorDescription<Limit>(R"({"serial": 1, "kind": "bytes"})"),
                 JSONDecoderError);
}

}  // namespace
}  // namespace qm
