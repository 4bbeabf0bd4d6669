/*
 * Checks the strict decoder from the outside: the tests hand JSON text, or a tree already parsed,
 * to decodeWithFullErrorDescription and compare the decoded value or the failure text. Decoding
 * passes through JSONDecode, which calls the fromJSON of the small records below or the built-in
 * readers for numbers, strings, lists and dictionaries. Expected failures go through
 * decodeFailure, which wraps the call for failureText, and that returns the text of the caught
 * error. Where the parser's own message is part of the text, the checks look just at its start or
 * end. No state is shared between tests, so their order does not matter.
 */
#include "shared/foundation/QMJSONDecoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONEncoding.h"

namespace qm {
namespace {

struct Child {
    std::string name;

    static Child fromJSON(const QMJSONObject& json) { return {json.required<std::string>("name")}; }
    nlohmann::json toJSON() const { return {{"name", name}}; }
    bool operator==(const Child&) const = default;
};

// Joins a required value, an optional one and a required list of records, so one type reaches the
// main failure paths. Its fromJSON fills the members by position, so the order there must follow
// the order of declaration.
struct Record {
    std::string title;
    std::optional<int64_t> count;
    std::vector<Child> children;

    static Record fromJSON(const QMJSONObject& json) {
        // Braced initialisers are evaluated from left to right, so title is read first. An input
        // with several faults reports the first one met: {} fails on title, not on children.
        return {json.required<std::string>("title"), json.optional<int64_t>("count"),
                json.required<std::vector<Child>>("children")};
    }
    // The ordered JSON type keeps keys in the order they were put in, whereas plain nlohmann::json
    // sorts them. The tests compare dump() with exact strings, so title, count, children must stay
    // in this order.
    nlohmann::ordered_json toJSON() const {
        nlohmann::ordered_json json{{"title", title}};
        putIfPresent(json, "count", count);
        json["children"] = encodeJSON<nlohmann::ordered_json>(children);
        return json;
    }
    bool operator==(const Record&) const = default;
};

// Runs a decode that must fail and hands back its text. Only JSONDecoderError is caught; an
// exception of another type passes through and fails the test, which upholds the rule that one
// error type leaves the decoder.
std::string failureText(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const JSONDecoderError& error) {
        EXPECT_EQ(error.kind(), JSONDecoderError::Case::decodeError);
        return error.what();
    }
    // Reached only when decode returned normally. ADD_FAILURE records the failure without
    // stopping, so the caller goes on with an empty text.
    ADD_FAILURE() << "decoding succeeded";
    return {};
}

// T appears only in the body, so callers must name it. The view carries its length, so a
// std::string holding NUL bytes arrives whole.
template <class T>
std::string decodeFailure(std::string_view bytes) {
    return failureText([&] { (void)decodeWithFullErrorDescription<T>(bytes); });
}

TEST(JSONDecoding, DecodesRecordIgnoringUnknownKeysAndRoundTrips) {
    // Neither "extra" in the record nor "x" in the second child is asked for, so both are ignored
    // and must be gone from the encoded text.
    const std::string body =
        R"({"title":"t","count":3,"extra":[1,2],"children":[{"name":"a"},{"name":"b","x":null}]})";
    const auto record = decodeWithFullErrorDescription<Record>(body);
    EXPECT_EQ(record, (Record{"t", 3, {{"a"}, {"b"}}}));
    EXPECT_EQ(record.toJSON().dump(), R"({"title":"t","count":3,"children":[{"name":"a"},{"name":"b"}]})");
}

TEST(JSONDecoding, OptionalMissingOrNullIsNoneAndIsOmittedWhenEncoding) {
    // The two bodies leave optional() at different points: the first because the key is not found,
    // the second because the value found is null. Both must encode to the same text, without
    // count.
    for (const char* body :
         {R"({"title":"t","children":[]})", R"({"title":"t","count":null,"children":[]})"}) {
        const auto record = decodeWithFullErrorDescription<Record>(body);
        EXPECT_FALSE(record.count.has_value()) << body;
        EXPECT_EQ(record.toJSON().dump(), R"({"title":"t","children":[]})");
    }
}

TEST(JSONDecoding, FailureTextsNameKindPathAndWholeInput) {
    struct Case {
        std::string body;
        std::string expected;  // text before ". Data: "
    };
    // A wrong value is reported at its own key, but a missing key at the object that lacks it:
    // title as a number gives a path holding title, title absent gives an empty path. Paths run
    // from the outermost step inwards, and indexes count from zero, so the second child is "Index
    // 1". The texts call true "a number". Null where a list or record is wanted is a value not
    // found that names the container.
    const std::vector<Case> cases = {
        {R"({"title":5,"children":[]})",
         "Type mismatch: String, Expected to decode String but found a number instead.. Coding path: "
         "[CodingKeys(stringValue: \"title\", intValue: nil)]"},
        {R"({"children":[]})",
         "Key not found: CodingKeys(stringValue: \"title\", intValue: nil), No value associated with key "
         "CodingKeys(stringValue: \"title\", intValue: nil) (\"title\").. Coding path: []"},
        {R"({"title":null,"children":[]})",
         "Value not found: String, Expected String value but found null instead.. Coding path: "
         "[CodingKeys(stringValue: \"title\", intValue: nil)]"},
        {R"({"title":"t","count":"3","children":[]})",
         "Type mismatch: Int, Expected to decode Int but found a string/data instead.. Coding path: "
         "[CodingKeys(stringValue: \"count\", intValue: nil)]"},
        {R"({"title":"t","children":[{"name":"a"},{"nam":"b"}]})",
         "Key not found: CodingKeys(stringValue: \"name\", intValue: nil), No value associated with key "
         "CodingKeys(stringValue: \"name\", intValue: nil) (\"name\").. Coding path: "
         "[CodingKeys(stringValue: "
         "\"children\", intValue: nil), _JSONKey(stringValue: \"Index 1\", intValue: 1)]"},
        {R"({"title":"t","children":[{"name":true}]})",
         "Type mismatch: String, Expected to decode String but found a number instead.. Coding path: "
         "[CodingKeys(stringValue: \"children\", intValue: nil), _JSONKey(stringValue: \"Index 0\", "
         "intValue: 0), "
         "CodingKeys(stringValue: \"name\", intValue: nil)]"},
        {R"({"title":"t","children":{}})",
         "Type mismatch: Array<Any>, Expected to decode Array<Any> but found a dictionary instead.. Coding "
         "path: "
         "[CodingKeys(stringValue: \"children\", intValue: nil)]"},
        {R"({"title":"t","children":null})",
         "Value not found: UnkeyedDecodingContainer, Cannot get unkeyed decoding container -- found null "
         "value "
         "instead.. Coding path: [CodingKeys(stringValue: \"children\", intValue: nil)]"},
        {R"({"title":"t","children":[null]})",
         "Value not found: KeyedDecodingContainer<CodingKeys>, Cannot get keyed decoding container -- found "
         "null "
         "value instead.. Coding path: [CodingKeys(stringValue: \"children\", intValue: nil), "
         "_JSONKey(stringValue: \"Index 0\", intValue: 0)]"},
        {R"([])",
         "Type mismatch: Dictionary<String, Any>, Expected to decode Dictionary<String, Any> but found an "
         "array "
         "instead.. Coding path: []"},
        {R"({"Title":"t","children":[]})",
         "Key not found: CodingKeys(stringValue: \"title\", intValue: nil), No value associated with key "
         "CodingKeys(stringValue: \"title\", intValue: nil) (\"title\").. Coding path: []"},
        {R"({"title":"t","count":1.5,"children":[]})",
         "Data corrupted: Context(codingPath: [CodingKeys(stringValue: \"count\", intValue: nil)], "
         "debugDescription: \"Parsed JSON number <1.5> does not fit in Int.\", underlyingError: nil)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeFailure<Record>(c.body), c.expected + ". Data: " + c.body);
    }
}

TEST(JSONDecoding, InvalidJSONIsDataCorruptedWithTheWholeInput) {
    // Empty input fails while parsing, before the record is consulted, so it is corrupted data and
    // not a missing key.
    const std::string empty = decodeFailure<Record>("");
    EXPECT_TRUE(
        empty.starts_with("Data corrupted: Context(codingPath: [], debugDescription: \"The given data was "
                          "not valid JSON.\", underlyingError: Optional("))
        << empty;
    EXPECT_TRUE(empty.ends_with(". Data: ")) << empty;

    // The bytes must hold one value and nothing more than whitespace around it. Had parsing
    // stopped after {}, the failure would be a missing title instead, which the prefix check would
    // catch.
    const std::string trailing = decodeFailure<Record>("{} x");
    EXPECT_TRUE(trailing.starts_with("Data corrupted: ")) << trailing;
    EXPECT_TRUE(trailing.ends_with(". Data: {} x")) << trailing;
}

TEST(JSONDecoding, DataIsReadAsUTF8WithReplacementCharacters) {
    // C3 A9 is a valid two-byte character and stays. FF can never occur in UTF-8 and becomes one
    // replacement character, EF BF BD. E2 82 is the start of a three-byte character cut short, and
    // the pair becomes one replacement, not two.
    const std::string body = "{\"title\":\"\xC3\xA9\"} \xFF\xE2\x82";
    EXPECT_TRUE(
        decodeFailure<Record>(body).ends_with(". Data: {\"title\":\"\xC3\xA9\"} \xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(JSONDecoding, IntegersAreCheckedAgainstTheirType) {
    EXPECT_EQ(decodeWithFullErrorDescription<uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(decodeWithFullErrorDescription<int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(decodeWithFullErrorDescription<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(decodeWithFullErrorDescription<int64_t>("2.0"), 2);
    EXPECT_EQ(decodeWithFullErrorDescription<double>("7"), 7.0);
    // One above the largest uint32_t, 4294967295. The JSON type is right and only the range is
    // wrong, so this is corrupted data, not a type mismatch.
    EXPECT_EQ(decodeFailure<uint32_t>("4294967296"),
              "Data corrupted: Context(codingPath: [], debugDescription: \"Parsed JSON number <4294967296> "
              "does not "
              "fit in UInt32.\", underlyingError: nil). Data: 4294967296");
    EXPECT_TRUE(decodeFailure<uint32_t>("-1").starts_with("Data corrupted: "));
    // A whole number, but above the int64_t maximum of about 9.22e18.
    EXPECT_TRUE(decodeFailure<int64_t>("1e19").starts_with("Data corrupted: "));
    EXPECT_EQ(decodeFailure<int32_t>("true"),
              "Type mismatch: Int32, Expected to decode Int32 but found a number instead.. Coding path: []. "
              "Data: true");
    EXPECT_EQ(
        decodeFailure<bool>("1"),
        "Type mismatch: Bool, Expected to decode Bool but found a number instead.. Coding path: []. Data: 1");
    EXPECT_EQ(
        decodeFailure<double>("\"1\""),
        "Type mismatch: Double, Expected to decode Double but found a string/data instead.. Coding path: []. "
        "Data: \"1\"");
}

// The double a number was parsed into can round a fraction or a value out of
// range onto a whole number in range; only the text tells.
TEST(JSONDecoding, NumbersRoundedToAWholeDoubleAreNotIntegers) {
    // The value must be worked out from the digits and the exponent: 1.5e1 is 15, 100e-2 is 1, and
    // zero stays zero under any exponent. As a double, 9223372036854775807e0 would round up to
    // 2^63, which is out of range, yet the text fits exactly.
    const std::vector<std::pair<std::string, int64_t>> signedWhole = {
        {"3.0", 3},
        {"1e3", 1000},
        {"1.5e1", 15},
        {"100e-2", 1},
        {"-0.0", 0},
        {"0e-400", 0},
        {"-9223372036854775808.0", INT64_MIN},
        {"9223372036854775807e0", INT64_MAX},
    };
    for (const auto& [text, expected] : signedWhole) {
        EXPECT_EQ(decodeWithFullErrorDescription<int64_t>(text), expected) << text;
    }
    // Most of these would pass a check made on the double. The first two both round to -2^63, the
    // lowest int64_t; 4503599627370496.5 is 2^52 and a half and rounds to 2^52; 1e-400 underflows
    // to zero. The last two, 1e25 and 0.5, are plainly too large and plainly a fraction.
    for (const char* text : {"-9223372036854775809", "-9223372036854776832", "9223372036854775808.0",
                             "4503599627370496.5", "1e-400", "-1e-400", "1e25", "0.5"}) {
        EXPECT_EQ(
            decodeFailure<int64_t>(text),
            std::string("Data corrupted: Context(codingPath: [], debugDescription: \"Parsed JSON number <") +
                text + "> does not fit in Int.\", underlyingError: nil). Data: " + text);
    }

    EXPECT_EQ(decodeWithFullErrorDescription<uint64_t>("18446744073709551615.0"), UINT64_MAX);
    // Minus zero is still zero, so the sign alone does not rule out an unsigned type, while -1.0
    // below must fail.
    EXPECT_EQ(decodeWithFullErrorDescription<uint64_t>("-0.0"), 0u);
    // Exactly the largest uint8_t, as -1.28e2 is the lowest int8_t; the last two checks of this
    // test go one step past each.
    EXPECT_EQ(decodeWithFullErrorDescription<uint8_t>("2.55e2"), 255u);
    EXPECT_EQ(decodeWithFullErrorDescription<int8_t>("-1.28e2"), -128);
    for (const char* text : {"18446744073709551616.0", "18446744073709551615.5", "1e-400", "-1.0"}) {
        EXPECT_TRUE(decodeFailure<uint64_t>(text).starts_with(
            std::string("Data corrupted: Context(codingPath: [], debugDescription: \"Parsed JSON number <") +
            text + "> does not fit in UInt64."))
            << text;
    }
    EXPECT_TRUE(decodeFailure<uint8_t>("2.56e2").starts_with("Data corrupted: ")) << "2.56e2";
    EXPECT_TRUE(decodeFailure<int8_t>("-1.29e2").starts_with("Data corrupted: ")) << "-1.29e2";
}

// The parser takes a NUL byte for the end of its input, so a value followed by
// one used to decode.
TEST(JSONDecoding, NulAfterTheValueIsInvalidJSON) {
    using namespace std::string_literals;
    // The s suffix builds each string with its full length; a plain literal would end at the NUL
    // and hide the case. Decoding to nlohmann::json accepts a value of any type, so only parsing
    // can fail here.
    for (const std::string& body :
         {"123\0"s, "123\0 "s, "[1] \0"s, "{}\0{}"s, "\"a\"\0"s, "\0"s, "[1,\0]"s}) {
        const std::string text = decodeFailure<nlohmann::json>(body);
        EXPECT_TRUE(
            text.starts_with("Data corrupted: Context(codingPath: [], debugDescription: \"The given data was "
                             "not valid JSON.\", underlyingError: Optional("))
            << text;
        // An error's text is a C text: its data stops at the NUL.
        EXPECT_TRUE(text.ends_with(". Data: " + body.substr(0, body.find('\0')))) << text;
    }
    // The offset counts from zero: the digits take 0 to 2, so the NUL is at 3.
    EXPECT_TRUE(decodeFailure<int64_t>("123\0"s).find("unexpected NUL byte at offset 3") !=
                std::string::npos);
    // The escape is six ordinary characters in the input, not a NUL byte, so it is accepted and
    // yields a string of three characters with a NUL in the middle.
    EXPECT_EQ(decodeWithFullErrorDescription<std::string>("\"a\\u0000b\""), "a\0b"s);
}

// Every container gets its block of nodes from a read-ahead of the text; the
// tree must come out as the parser reads the text, brackets, commas and quotes
// inside strings included.
TEST(JSONDecoding, TreeMatchesTheParseWhateverTheStringsHold) {
    // Brackets, commas and colons inside strings must not count as structure. Escapes decide where
    // a string ends: after an escaped backslash the next quote closes it, after an escaped quote
    // it goes on. The last body starts with a UTF-8 byte order mark, which must be skipped.
    const char* const bodies[] = {
        R"([])",
        R"({})",
        R"([[],{},[[]],{"a":{}}])",
        R"({"[":"]","{":"}",",":",",":":":"})",
        R"(["\"", "\\", "\\\"", "a\\\\\"b", "\"[{,", "]}"])",
        R"({"k\"ey":[1,"x,y",{"z":[true,false,null]}],"n":-1.5e3,"u":18446744073709551615})",
        " \t\r\n[ 1 , 2 ,\n3 ] ",
        R"("top")",
        "42",
        "\xEF\xBB\xBF[1,2]",
    };
    for (const char* body : bodies) {
        EXPECT_EQ(decodeWithFullErrorDescription<nlohmann::json>(body), nlohmann::json::parse(body)) << body;
    }
    // A long list on a single level, to show that width is handled apart from nesting depth. The
    // comma goes before each element but the first, so the text stays valid.
    std::string flat = "[";
    for (int i = 0; i < 100000; ++i) flat += i == 0 ? "0" : ",0";
    flat += "]";
    EXPECT_EQ(decodeWithFullErrorDescription<std::vector<int64_t>>(flat), std::vector<int64_t>(100000, 0));
}

TEST(JSONDecoding, DictionariesAndOptionalElements) {
    const auto map = decodeWithFullErrorDescription<std::map<std::string, int64_t>>(R"({"b":2,"a":1})");
    const std::map<std::string, int64_t> expected{{"a", 1}, {"b", 2}};
    EXPECT_EQ(map, expected);
    using Dictionary = std::map<std::string, int64_t>;
    // Keys of a dictionary appear in the path as _JSONKey, while keys a record asks for appear as
    // CodingKeys, because forEachMember marks its steps as dictionaryKey.
    EXPECT_EQ(decodeFailure<Dictionary>(R"({"a":"x"})"),
              "Type mismatch: Int, Expected to decode Int but found a string/data instead.. Coding path: "
              "[_JSONKey(stringValue: \"a\", intValue: nil)]. Data: {\"a\":\"x\"}");
    const auto list =
        decodeWithFullErrorDescription<std::vector<std::optional<std::string>>>(R"(["a",null])");
    // Null is accepted as an element only because the element type is optional; the list keeps its
    // place as none, so the length stays two.
    EXPECT_EQ(list, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

enum class Colour { red, green };

struct Paint {
    Colour colour;
    static Paint fromJSON(const QMJSONObject& json) {
        const auto code = json.required<std::string>("colour");
        if (code == "red") return {Colour::red};
        if (code == "green") return {Colour::green};
        // The string itself decoded well, so the key is passed again to put "colour" in the path.
        // The call never returns, so no return value is needed after it.
        json.failDataCorrupted("colour", "Cannot initialize Colour from invalid String value " + code);
    }
};

// Stands for a record that raises an ordinary exception in place of a decoding failure. It must
// still leave as a JSONDecoderError, with its message followed by the data but without a kind or a
// path.
struct Thrower {
    static Thrower fromJSON(const QMJSONObject&) { throw std::runtime_error("Something else went wrong"); }
};

TEST(JSONDecoding, RecordsRejectValuesAndOtherFailuresKeepTheirDescription) {
    EXPECT_EQ(decodeFailure<Paint>(R"({"colour":"blue"})"),
              "Data corrupted: Context(codingPath: [CodingKeys(stringValue: \"colour\", intValue: nil)], "
              "debugDescription: \"Cannot initialize Colour from invalid String value blue\", "
              "underlyingError: nil). "
              "Data: {\"colour\":\"blue\"}");
    EXPECT_EQ(decodeFailure<Thrower>("{}"), "Something else went wrong. Data: {}");
}

TEST(JSONDecoding, RepeatedKeysKeepTheLastValue) {
    EXPECT_EQ(decodeWithFullErrorDescription<Child>(R"({"name":"first","name":"last"})").name, "last");
    using Dictionary = std::map<std::string, int64_t>;
    // The dictionary is filled with emplace, which keeps the first value of a key, so "a" is 3
    // only because forEachMember hands over a repeated key once, with its last value.
    const Dictionary expected{{"a", 3}, {"b", 2}};
    EXPECT_EQ(decodeWithFullErrorDescription<Dictionary>(R"({"a":1,"b":2,"a":3})"), expected);
}

TEST(JSONDecoding, RawValuesAndNesting) {
    const auto raw = decodeWithFullErrorDescription<nlohmann::json>(R"({"a":[1,-2,2.5,"x",null,true,{}]})");
    EXPECT_EQ(raw.dump(), R"({"a":[1,-2,2.5,"x",null,true,{}]})");

    // Too much nesting is refused as invalid JSON. The test holds the limit loosely: 600 levels
    // must fail and the 100 below must pass.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_TRUE(decodeFailure<nlohmann::json>(deep).starts_with(
        "Data corrupted: Context(codingPath: [], debugDescription: \"The given data was not valid JSON.\", "
        "underlyingError: Optional(too many nested arrays or dictionaries))"));
    const std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW((void)decodeWithFullErrorDescription<nlohmann::json>(fine));

    // The message quotes the number as it was written, 1e19, not written out in full.
    EXPECT_EQ(decodeFailure<int64_t>("1e19"),
              "Data corrupted: Context(codingPath: [], debugDescription: \"Parsed JSON number <1e19> does "
              "not fit in "
              "Int.\", underlyingError: nil). Data: 1e19");
}

TEST(JSONDecoding, DecodesFromAParsedTree) {
    const nlohmann::json tree = {{"title", "t"}, {"children", nlohmann::json::array()}};
    EXPECT_EQ(decodeWithFullErrorDescription<Record>(tree).title, "t");
    // Plain nlohmann::json sorts its keys, so the data in the failure text starts with children
    // although title is given first here.
    const nlohmann::json bad = {{"title", 1}, {"children", nlohmann::json::array()}};
    EXPECT_TRUE(failureText([&] {
                    (void)decodeWithFullErrorDescription<Record>(bad);
                }).ends_with(". Data: {\"children\":[],\"title\":1}"));
}

}  // namespace
}  // namespace qm
