/*
 * Checks how ElevationConfiguration is decoded from JSON text, compared, and encoded back. The
 * tests share one constant document, kDocument; a variant is usually a copy changed through with()
 * or edited in place, which decoded() turns into text and runs through the decoder. The outcome is
 * held against expected fields, against the configuration decoded from the unchanged document, or
 * against an expected JSONDecoderError. Since kDocument is const and the variants are copies, the
 * tests do not depend on the order they run in.
 */
#include "shared/elevation/ElevationConfiguration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "shared/elevation/testing/ElevationConfigurationPrinting.h"
#include "shared/foundation/QMJSONDecoding.h"

namespace qm {
namespace {

using nlohmann::json;

// Two rights delegating to three rules, one definition, and every set.
const json kDocument = json::parse(R"({
    "version": 4,
    "rights": {"0": "system.preferences", "3": "system.sharepoints."},
    "rules": {"0": "is-root", "1": "is-admin", "2": "quillmark-auth"},
    "delegatesMap": {"0": [0, 1, 2], "3": [2, 0]},
    "systemPrivateRights": [3],
    "rightsThatRequireUI": [0, 3],
    "quillMarkRuleDefinitions": {"2": "{\"class\":\"evaluate-mechanisms\"}"},
    "skippedApplications": ["/System/Applications/System Settings.app"],
    "allowedApplications": ["/usr/libexec/mdmclient", "/Applications/Quillmark.app"]
})");

// Goes through dump() so that the decoder sees text, as it would in use, and not the in-memory
// value. Errors that quote their data therefore quote exactly document.dump(), which the
// missing-key test relies on.
ElevationConfiguration decoded(const json& document) {
    return decodeWithFullErrorDescription<ElevationConfiguration>(document.dump());
}

// The document is taken by value, so the caller's copy stays as it was and calls can be nested to
// change two places. Indexing with a pointer adds an object member that does not exist yet:
// "/rules/x" adds a member "x" beside "0", "1" and "2". A braced list of plain values becomes an
// array, and a list of string-first pairs becomes an object.
json with(json document, const json::json_pointer& at, json value) {
    document[at] = std::move(value);
    return document;
}

TEST(ElevationConfiguration, DecodesEveryFieldWithIntegerMemberNamesAsIndexes) {
    const auto configuration = decoded(kDocument);
    EXPECT_EQ(configuration.version, 4);
    EXPECT_EQ(configuration.rights,
              (std::map<std::int64_t, std::string>{{0, "system.preferences"}, {3, "system.sharepoints."}}));
    EXPECT_EQ(configuration.rights.at(3), "system.sharepoints.");
    EXPECT_EQ(configuration.rules.size(), 3u);
    // The document lists 2 before 0 for right 3. A vector keeps that order, which a set would
    // lose.
    EXPECT_EQ(configuration.delegatesMap.at(3), (std::vector<std::int64_t>{2, 0}));
    EXPECT_EQ(configuration.systemPrivateRights, (std::set<std::int64_t>{3}));
    EXPECT_EQ(configuration.rightsThatRequireUI, (std::set<std::int64_t>{0, 3}));
    // The definition is a JSON string holding escaped JSON. Decoding removes the escapes but does
    // not parse the inner text, so the field stays a string.
    EXPECT_EQ(configuration.quillMarkRuleDefinitions.at(2), R"({"class":"evaluate-mechanisms"})");
    EXPECT_EQ(configuration.skippedApplications,
              (std::set<std::string>{"/System/Applications/System Settings.app"}));
    EXPECT_EQ(configuration.allowedApplications,
              (std::set<std::string>{"/Applications/Quillmark.app", "/usr/libexec/mdmclient"}));
}

// Pins which differences count as a change. Order matters in a delegates list, where [2, 0]
// against [0, 2] is unequal, but neither order nor repetition matters in a set, where [3, 3]
// equals [3]. Rule definitions compare as text: one space after the colon is enough to make two of
// them differ, although both describe the same JSON object.
TEST(ElevationConfiguration, EqualityComparesListsInOrderAndSetsAsSets) {
    const auto original = decoded(kDocument);
    struct Case {
        const char* name;
        json document;
        bool equal;
    };
    const std::vector<Case> cases{
        {"a delegates list in another order", with(kDocument, "/delegatesMap/3"_json_pointer, {0, 2}), false},
        {"a set listed in another order", with(kDocument, "/rightsThatRequireUI"_json_pointer, {3, 0}), true},
        {"paths listed in another order",
         with(kDocument, "/allowedApplications"_json_pointer,
              {"/Applications/Quillmark.app", "/usr/libexec/mdmclient"}),
         true},
        {"an element listed twice in a set", with(kDocument, "/systemPrivateRights"_json_pointer, {3, 3}),
         true},
        {"members written in another order", json::parse(R"({
            "allowedApplications": ["/Applications/Quillmark.app", "/usr/libexec/mdmclient"],
            "skippedApplications": ["/System/Applications/System Settings.app"],
            "quillMarkRuleDefinitions": {"2": "{\"class\":\"evaluate-mechanisms\"}"},
            "rightsThatRequireUI": [3, 0], "systemPrivateRights": [3],
            "delegatesMap": {"3": [2, 0], "0": [0, 1, 2]},
            "rules": {"2": "quillmark-auth", "1": "is-admin", "0": "is-root"},
            "rights": {"3": "system.sharepoints.", "0": "system.preferences"}, "version": 4})"),
         true},
        {"another version", with(kDocument, "/version"_json_pointer, 5), false},
        {"another right name", with(kDocument, "/rights/3"_json_pointer, "system.sharepoints"), false},
        {"another rule index",
         with(kDocument, "/rules"_json_pointer,
              {{"0", "is-root"}, {"1", "is-admin"}, {"5", "quillmark-auth"}}),
         false},
        {"one set element fewer", with(kDocument, "/rightsThatRequireUI"_json_pointer, {0}), false},
        {"another definition",
         with(kDocument, "/quillMarkRuleDefinitions/2"_json_pointer, R"({"class": "evaluate-mechanisms"})"),
         false},
        {"an application moved between the sets",
         with(with(kDocument, "/skippedApplications"_json_pointer, json::array()),
              "/allowedApplications"_json_pointer,
              {"/usr/libexec/mdmclient", "/Applications/Quillmark.app",
               "/System/Applications/System Settings.app"}),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.document) == original, c.equal) << c.name;
        // Compared again with the operands swapped, so that an equality that holds in one
        // direction alone would be caught.
        EXPECT_EQ(original == decoded(c.document), c.equal) << c.name;
    }
}

// Walks the keys of the shared document, so a key added to kDocument is covered without touching
// this test. For each key, leaving it out and setting it to null must both fail; null does not
// stand for an empty list or a default.
TEST(ElevationConfiguration, EveryKeyIsRequired) {
    for (const auto& [key, value] : kDocument.items()) {
        json document = kDocument;
        document.erase(key);
        EXPECT_THROW(decoded(document), JSONDecoderError) << key;
        // Joining "/" and the key makes a valid pointer because these names contain neither "/"
        // nor "~", which would need escaping.
        EXPECT_THROW(decoded(with(kDocument, json::json_pointer("/" + key), nullptr)), JSONDecoderError)
            << key;
    }
}

// Fixes the error text word for word, including the doubled full stop and the empty coding path of
// a top-level key. The text ends with the document as it was decoded, hence the dump() of the same
// shortened copy.
TEST(ElevationConfiguration, AMissingKeyFailsWithTheDecodersText) {
    json document = kDocument;
    document.erase("allowedApplications");
    try {
        decoded(document);
        // Reached when decoding does not throw; without it the test would pass with nothing
        // checked.
        FAIL() << "decoded without allowedApplications";
    } catch (const JSONDecoderError& error) {
        EXPECT_EQ(error.text(),
                  "Key not found: CodingKeys(stringValue: \"allowedApplications\", intValue: nil), No value "
                  "associated with key CodingKeys(stringValue: \"allowedApplications\", intValue: nil) "
                  "(\"allowedApplications\").. Coding path: []. Data: " +
                      document.dump());
    }
}

// Each case breaks one thing in an otherwise valid document. The first six concern member names,
// which must be whole integers that fit in 64 signed bits: 9223372036854775808 is one more than
// the largest, 9223372036854775807. The rest put a value of the wrong JSON type in a field, such
// as the text "4" for the version or the text "0" in a delegates list.
TEST(ElevationConfiguration, MembersAndElementsOfTheWrongShapeFail) {
    struct Case {
        const char* name;
        json document;
    };
    const std::vector<Case> cases{
        {"a rule member named x", with(kDocument, "/rules/x"_json_pointer, "is-root")},
        {"a right member with a space", with(kDocument, "/rights/ 1"_json_pointer, "a")},
        {"a right member with a fraction", with(kDocument, "/rights/1.0"_json_pointer, "a")},
        {"a right member past the integer range",
         with(kDocument, "/rights/9223372036854775808"_json_pointer, "a")},
        {"an empty member name", with(kDocument, "/rules/"_json_pointer, "a")},
        {"a member with two signs", with(kDocument, "/rules/+-1"_json_pointer, "a")},
        {"a version as text", with(kDocument, "/version"_json_pointer, "4")},
        {"a map written as an array", with(kDocument, "/rights"_json_pointer, {"system.preferences"})},
        {"a rule index as text", with(kDocument, "/delegatesMap/0"_json_pointer, {"0"})},
        {"a set written as an object", with(kDocument, "/systemPrivateRights"_json_pointer, {{"3", 3}})},
        {"a path as a number", with(kDocument, "/skippedApplications"_json_pointer, {7})},
        {"a definition as an object",
         with(kDocument, "/quillMarkRuleDefinitions/2"_json_pointer, {{"class", "user"}})},
    };
    for (const auto& c : cases) EXPECT_THROW(decoded(c.document), JSONDecoderError) << c.name;

    // The loop above already asserts that this first case throws, so this block looks just at the
    // message. It searches for two parts of the text, leaving the rest of the wording free.
    try {
        decoded(cases.front().document);
    } catch (const JSONDecoderError& error) {
        const std::string text = error.text();
        EXPECT_NE(text.find("Expected Int key but found String key instead."), std::string::npos) << text;
        EXPECT_NE(text.find("_JSONKey(stringValue: \"x\", intValue: nil)"), std::string::npos) << text;
    }
}

// One leading sign is accepted, in contrast to "+-1" above. The plus is not kept: "+7" decodes to
// the index 7, the same index that "7" would give.
TEST(ElevationConfiguration, SignedMemberNamesAreIntegers) {
    json document = kDocument;
    document["rights"] = {{"-2", "a"}, {"+7", "b"}};
    EXPECT_EQ(decoded(document).rights, (std::map<std::int64_t, std::string>{{-2, "a"}, {7, "b"}}));
}

TEST(ElevationConfiguration, EncodesTheNineKeysInOrderAndDecodesBackEqual) {
    const auto configuration = decoded(kDocument);
    const auto encoded = configuration.toJSON();
    std::vector<std::string> keys;
    // The encoded object keeps insertion order, so the collected keys show the order in which they
    // were written. A plain nlohmann::json would sort them and hide it.
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "rights", "rules", "delegatesMap", "systemPrivateRights",
                                        "rightsThatRequireUI", "quillMarkRuleDefinitions",
                                        "skippedApplications", "allowedApplications"}));
    EXPECT_EQ(encoded["rights"],
              (nlohmann::ordered_json{{"0", "system.preferences"}, {"3", "system.sharepoints."}}));
    EXPECT_EQ(encoded["delegatesMap"]["3"], (nlohmann::ordered_json{2, 0}));
    EXPECT_EQ(decodeWithFullErrorDescription<ElevationConfiguration>(encoded.dump()), configuration);
    // A default-constructed configuration must also survive the round trip. As every key is
    // required when decoding, the encoder has to write the empty maps and sets too.
    EXPECT_EQ(
        decodeWithFullErrorDescription<ElevationConfiguration>(ElevationConfiguration{}.toJSON().dump()),
        ElevationConfiguration{});
}

}  // namespace
}  // namespace qm
