/*
 * Pins down how hash texts are built, stored, compared, hashed and carried through JSON, then
 * checks the certificate and executable records that hold them on the same points. For a sized
 * kind, checked and decoded texts are upper-cased while unchecked ones stay as given, so the
 * expected letter case tells which route a value took. Wider input sets run as tables under
 * SCOPED_TRACE, which names the failing input. The tests share no state and can run in any order.
 */
#include "shared/models/QMHash.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMCertificateData.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMHashBox.h"

namespace qm {
namespace {

// The values 0, 1, 2 and so on differ from each other, so a dropped or swapped byte shows up in
// the digits. Past 256 bytes they wrap round to 0.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(QMHash, ConstructionFromBytesNeedsExactlyTheKindsLength) {
    const auto md5 = MD5Hash::fromByteArray(counting(16));
    ASSERT_TRUE(md5);
    EXPECT_EQ(md5->hexStr(), "000102030405060708090A0B0C0D0E0F");

    // A byte gives two digits, so the accepted sizes are half the character counts: 32 / 2 = 16,
    // 40 / 2 = 20 and 64 / 2 = 32. 15 and 17 sit on either side of a match.
    struct Case {
        std::size_t bytes;
        bool md5, cd, sha;
    } cases[] = {{0, false, false, false},  {15, false, false, false}, {16, true, false, false},
                 {17, false, false, false}, {20, false, true, false},  {32, false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto bytes = counting(c.bytes);
        EXPECT_EQ(MD5Hash::fromByteArray(bytes).has_value(), c.md5);
        EXPECT_EQ(CDHash::fromByteArray(bytes).has_value(), c.cd);
        EXPECT_EQ(SHA256Hash::fromByteArray(bytes).has_value(), c.sha);
        EXPECT_FALSE(QMStringHash::fromByteArray(bytes).has_value());
    }
    const std::vector<std::byte> data(20, std::byte{0xAB});
    ASSERT_TRUE(CDHash::fromData(data));
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "AB";
    EXPECT_EQ(CDHash::fromData(data)->container(), expected);
}

TEST(QMHash, ConstructionFromTextChecksLengthAndUpperCases) {
    const std::string lower64(64, 'a');
    ASSERT_TRUE(SHA256Hash::fromHexStr(lower64));
    EXPECT_EQ(SHA256Hash::fromHexStr(lower64)->container(), std::string(64, 'A'));
    EXPECT_FALSE(SHA256Hash::fromHexStr(std::string(63, 'a')));
    EXPECT_FALSE(SHA256Hash::fromHexStr(std::string(65, 'a')));
    // No character is rejected.
    EXPECT_EQ(MD5Hash::fromHexStr(std::string(32, 'z'))->container(), std::string(32, 'Z'));
    // Size is -1 here and no count can equal it, so even the empty text is refused; such a hash
    // comes from the unchecked constructor or from decoding.
    EXPECT_FALSE(QMStringHash::fromHexStr("abc"));
    EXPECT_FALSE(QMStringHash::fromHexStr(""));
    // The count is of characters, not bytes: 31 ASCII letters and one "é".
    EXPECT_TRUE(MD5Hash::fromHexStr(std::string(31, 'a') + "\xC3\xA9"));
    // Both cases of the letter take two bytes, so the text is 31 + 2 = 33 bytes. That is one more
    // than the 32 kept inside the value, and the text goes to the heap although its character
    // count is right.
    EXPECT_EQ(MD5Hash::fromHexStr(std::string(31, 'a') + "\xC3\xA9")->container(),
              std::string(31, 'A') + "\xC3\x89");

    EXPECT_EQ(MD5Hash::fromHexStrWithoutSizeCheck("abc").container(), "abc");
    EXPECT_EQ(CDHash::fromHexStrWithoutSizeCheck("abc").container(), "abc");
    EXPECT_EQ(SHA256Hash::fromHexStrWithoutSizeCheck("abc").container(), "abc");
    EXPECT_EQ(QMStringHash::fromHexStrWithoutSizeCheck("abc").container(), "abc");
    EXPECT_TRUE(MD5Hash().isEmpty());
    EXPECT_FALSE(QMStringHash::fromHexStrWithoutSizeCheck("a").isEmpty());
}

TEST(QMHash, EqualityIsByTextAcrossKindsAndHashingAgrees) {
    const std::string text(32, 'A');
    const MD5Hash md5 = *MD5Hash::fromHexStr(text);
    const QMStringHash string = QMStringHash::fromHexStrWithoutSizeCheck(text);
    // The two kinds store the text differently, one inline and one in a std::string, so the
    // comparison has to go through container().
    EXPECT_TRUE(md5 == string);
    EXPECT_FALSE(md5 != string);
    EXPECT_EQ(std::hash<MD5Hash>{}(md5), std::hash<QMStringHash>{}(string));
    EXPECT_NE(MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'a')), md5);
    std::unordered_set<MD5Hash> set{md5, *MD5Hash::fromHexStr(std::string(32, 'a'))};
    EXPECT_EQ(set.size(), 1u);
}

// Texts of every length a caller may hand the unchecked constructor: those
// that fit the kind's size and those past it, which are kept apart from the
// value, with bytes that a fixed-size comparison must not confuse.
template <class Kind>
void checkTextsOfEveryLengthKeptExactly() {
    // Works for sized kinds only: -1 would turn into a huge size_t here.
    constexpr std::size_t size = static_cast<std::size_t>(Kind::hashSize);
    // A zero-padded buffer holds the same bytes for size - 1 letters with and without a trailing
    // NUL; for MD5Hash only the lengths 31 and 32 tell them apart. Texts holding a NUL are built
    // with an explicit length, since a plain literal would end at it.
    const std::vector<std::string> texts = {
        "",
        "a",
        std::string("A\0", 2),
        std::string(size - 1, 'B'),
        std::string(size, 'B'),
        std::string(size - 1, 'B') + std::string(1, '\0'),
        std::string(size + 1, 'B'),
        std::string(size - 1, 'a') + "\xC3\xA9",  // one character more than fits in bytes
        std::string(3 * size, 'C'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::Message() << size << " characters, text of " << text.size());
        const Kind hash = Kind::fromHexStrWithoutSizeCheck(text);
        EXPECT_EQ(hash.container(), text);
        EXPECT_EQ(hash.hexStr(), text);
        EXPECT_EQ(hash.isEmpty(), text.empty());
        EXPECT_EQ(std::hash<Kind>{}(hash), std::hash<std::string>{}(text));
        EXPECT_TRUE(hash == QMStringHash::fromHexStrWithoutSizeCheck(text));
        EXPECT_EQ(Kind::fromHexStrWithoutSizeCheck(std::string_view(text)).container(), text);
        // A C string ends at its first NUL, so an A followed by a NUL arrives as a lone A. Without
        // a NUL, find gives npos and substr returns the whole text.
        EXPECT_EQ(Kind::fromHexStrWithoutSizeCheck(text.c_str()).container(),
                  text.substr(0, text.find('\0')));

        Kind copied = hash;
        // Starts with a text too long to keep inline. Taking over a short one must drop it,
        // because view() prefers the long text whenever there is one.
        Kind assigned = Kind::fromHexStrWithoutSizeCheck(std::string(2 * size, 'Z'));
        assigned = copied;
        Kind moved = std::move(copied);
        Kind moveAssigned;
        moveAssigned = std::move(moved);
        const Kind& self = assigned;
        assigned = self;
        for (const Kind* kept : {&assigned, &moveAssigned}) {
            EXPECT_EQ(kept->container(), text);
            EXPECT_TRUE(*kept == hash);
        }
        // Each text meets every other and itself, which covers inline against inline, inline
        // against heap and heap against heap. Plain std::string comparison supplies the expected
        // answer.
        for (const std::string& other : texts) {
            EXPECT_EQ(hash == Kind::fromHexStrWithoutSizeCheck(other), text == other) << other.size();
        }
    }
}

TEST(QMHash, TextsOfEveryLengthAreKeptExactlyThroughCopiesAndMoves) {
    // The limit between inline and heap storage falls at 32, 40 and 64 bytes. QMStringHash has no
    // such limit and is left out.
    checkTextsOfEveryLengthKeptExactly<MD5Hash>();
    checkTextsOfEveryLengthKeptExactly<CDHash>();
    checkTextsOfEveryLengthKeptExactly<SHA256Hash>();
}

TEST(QMHash, EncodesAsItsText) {
    nlohmann::ordered_json json = MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'a'));
    EXPECT_EQ(json, std::string(32, 'a'));
}

TEST(QMHashBox, DecodedTextPicksTheKindByLength) {
    // kindIndex is the position in QMHashBox::Value: 0 MD5Hash, 1 CDHash, 2 SHA256Hash, 3
    // QMStringHash. Reordering the variant breaks these numbers. 1 does not occur, because 40
    // characters decode to a QMStringHash with their case kept.
    struct Case {
        std::string text;
        std::size_t kindIndex;
        std::string stored;
    } cases[] = {
        {std::string(64, 'b'), 2, std::string(64, 'B')},
        {std::string(32, 'b'), 0, std::string(32, 'B')},
        {std::string(40, 'b'), 3, std::string(40, 'b')},
        {"", 3, ""},
        {"abc", 3, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QMHashBox box = QMHashBox::fromDecodedText(c.text);
        EXPECT_EQ(box.value().index(), c.kindIndex);
        EXPECT_EQ(box.container(), c.stored);
        EXPECT_EQ(nlohmann::ordered_json(box), c.stored);
    }
}

TEST(QMCertificateData, EqualityIgnoresCaseHashAndFlagAndHashingAgrees) {
    const QMCertificateData a(*SHA256Hash::fromHexStr(std::string(64, '1')),
                              "Developer ID Application: Example Corp", true);
    const QMCertificateData b(SHA256Hash(), "developer id application: EXAMPLE corp", false);
    const QMCertificateData c(SHA256Hash(), "Someone Else", true);
    EXPECT_EQ(a, b);
    // Equal values must hash alike, or the set at the end of the test could keep a and b as two
    // entries.
    EXPECT_EQ(a.hashValue(), b.hashValue());
    EXPECT_NE(a, c);
    // Unicode case folding beyond ASCII: "Straße" and "STRASSE" fold alike.
    const QMCertificateData german(SHA256Hash(),
                                   "Stra\xC3\x9F"
                                   "e",
                                   true);
    const QMCertificateData upper(SHA256Hash(), "STRASSE", true);
    EXPECT_EQ(german, upper);
    EXPECT_EQ(german.hashValue(), upper.hashValue());

    std::unordered_set<QMCertificateData> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(QMCertificateData, EqualSubjectsHashAlike) {
    // The split literals stop a hex escape from swallowing the next letter when that is itself a
    // hex digit, like the c after the byte 89. Folding drops case but not accents: Ecole and École
    // stay different.
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"Example Corp", "EXAMPLE CORP", true},
        {"", "", true},
        {"Example", "Example Corp", false},
        // Kelvin sign against the ASCII letter; precomposed letters in both cases.
        {"\xE2\x84\xAA"
         "ey",
         "KEY", true},
        {"\xC3\x89"
         "cole",
         "\xC3\xA9"
         "COLE",
         true},
        {"Ecole",
         "\xC3\x89"
         "cole",
         false},
        // Bytes that are not UTF-8 are not all alike.
        {"a\xFF", "A\xFF", true},
        {"a\xFF", "A\xFE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        const QMCertificateData a(SHA256Hash(), c.a, true);
        // Another hash and the opposite flag, so an equal result can only come from the subject.
        const QMCertificateData b(*SHA256Hash::fromHexStr(std::string(64, '2')), c.b, false);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
        // Unequal subjects may still share a hash value, so nothing is asked of them.
        if (c.equal) {
            EXPECT_EQ(a.hashValue(), b.hashValue());
            EXPECT_EQ(std::hash<QMCertificateData>{}(a), std::hash<QMCertificateData>{}(b));
        }
    }
}

TEST(QMCertificateData, ContainsIsALowerCasedSubstringTest) {
    const QMCertificateData full(SHA256Hash(), "Developer ID Application: Example Corp", true);
    const QMCertificateData part(SHA256Hash(), "example corp", true);
    // The argument's subject is looked for inside the object's own, so swapping the two gives
    // false when the argument is longer.
    EXPECT_TRUE(full.contains(part));
    EXPECT_FALSE(part.contains(full));
    EXPECT_TRUE(QMCertificateData().isEmpty());
    EXPECT_FALSE(part.isEmpty());
}

TEST(QMCertificateData, TextAndJSONForms) {
    const QMCertificateData certificate(SHA256Hash::fromHexStrWithoutSizeCheck("AB"), "Corp", false);
    EXPECT_EQ(certificate.description(), "Certificate Info: sha256Hash AB, subject Corp, isValid false");
    // The JSON has the keys sha and validCert where the description says sha256Hash and isValid;
    // decoding reads the JSON names.
    EXPECT_EQ(certificate.toJSON().dump(), R"({"sha":"AB","subject":"Corp","validCert":false})");
}

TEST(QMExecutableHashInfo, EqualityHashingAndEncoding) {
    const auto sha = *SHA256Hash::fromHexStr(std::string(64, 'c'));
    QMExecutableHashInfo onlySha(std::nullopt, sha);
    EXPECT_EQ(onlySha.toJSON().dump(), R"({"sha256Hash":")" + std::string(64, 'C') + R"("})");
    // An absent field is left out of the JSON rather than written as null.
    EXPECT_EQ(QMExecutableHashInfo().toJSON().dump(), "{}");

    QMExecutableHashInfo empty;
    // Braces are needed: with parentheses this would declare a function.
    QMExecutableHashInfo emptyMD5{MD5Hash()};
    QMExecutableHashInfo emptyList(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::vector<QMCertificateData>{});
    // An optional that is present but empty is not the same as an absent one, for a hash and for
    // the list alike.
    EXPECT_NE(empty, emptyMD5);
    EXPECT_NE(empty, emptyList);

    // Copied from emptyList because its list exists; in a default object certificatesData holds
    // nothing and must not be dereferenced.
    QMExecutableHashInfo withCert = emptyList;
    withCert.certificatesData->push_back(QMCertificateData(sha, "Example Corp", true));
    QMExecutableHashInfo otherCase = emptyList;
    otherCase.certificatesData->push_back(QMCertificateData(SHA256Hash(), "EXAMPLE CORP", false));
    EXPECT_EQ(withCert, otherCase);
    EXPECT_EQ(withCert.hashValue(), otherCase.hashValue());
    EXPECT_NE(withCert, emptyList);

    const QMExecutableHashInfo full(MD5Hash::fromHexStrWithoutSizeCheck("M"),
                                    SHA256Hash::fromHexStrWithoutSizeCheck("S"),
                                    CDHash::fromHexStrWithoutSizeCheck("C"),
                                    QMStringHash::fromHexStrWithoutSizeCheck("Q"), withCert.certificatesData);
    EXPECT_EQ(full.toJSON().dump(),
              R"({"md5Hash":"M","sha256Hash":"S","cdhash":"C","qmHash":"Q","certificatesData":[{"sha":")" +
                  std::string(64, 'C') + R"(","subject":"Example Corp","validCert":true}]})");
    // The description leaves out qmHash, though the JSON above carries its Q.
    EXPECT_EQ(full.description(),
              "Executable Info: md5Hash M, sha256Hash S, cdhash C, [Certificate Info: sha256Hash " +
                  std::string(64, 'C') + ", subject Example Corp, isValid true]");
}

TEST(QMExecutableHashInfo, SignatureFindingsStayOnThisMachine) {
    const QMExecutableHashInfo plain(MD5Hash::fromHexStrWithoutSizeCheck("M"), std::nullopt, std::nullopt,
                                     std::nullopt, std::vector<QMCertificateData>{});
    // The two findings are plain fields set after construction. JSON, equality, hash value and
    // description must all ignore them, so a record compares equal before and after they are
    // filled in.
    QMExecutableHashInfo examined = plain;
    examined.signatureIsValid = false;
    examined.chainReachesAnchor = true;
    EXPECT_EQ(examined.toJSON().dump(), plain.toJSON().dump());
    EXPECT_EQ(examined, plain);
    EXPECT_EQ(examined.hashValue(), plain.hashValue());
    EXPECT_EQ(examined.description(), plain.description());
}

TEST(QMHash, DecodingFixesTheLengthOrGivesTheEmptyHash) {
    const std::string lower32(32, 'a');
    EXPECT_EQ(decodeWithFullErrorDescription<MD5Hash>("\"" + lower32 + "\"").container(),
              std::string(32, 'A'));
    EXPECT_TRUE(decodeWithFullErrorDescription<MD5Hash>(R"("1234")").isEmpty());
    // 32 characters suit MD5Hash but not the 40 of CDHash, so the result is empty without an
    // error.
    EXPECT_TRUE(decodeWithFullErrorDescription<CDHash>("\"" + lower32 + "\"").isEmpty());
    EXPECT_EQ(decodeWithFullErrorDescription<QMStringHash>(R"("abc")").container(), "abc");
    // A wrong length is forgiven, a wrong JSON type is not: a number and null both throw.
    EXPECT_THROW(decodeWithFullErrorDescription<MD5Hash>("12"), JSONDecoderError);
    EXPECT_THROW(decodeWithFullErrorDescription<QMStringHash>("null"), JSONDecoderError);

    // Unchecked lower case travels unchanged but does not come back equal.
    const MD5Hash unchecked = MD5Hash::fromHexStrWithoutSizeCheck(lower32);
    const std::string encoded = nlohmann::ordered_json(unchecked).dump();
    EXPECT_EQ(encoded, "\"" + lower32 + "\"");
    EXPECT_NE(decodeWithFullErrorDescription<MD5Hash>(encoded), unchecked);

    const QMHashBox box = decodeWithFullErrorDescription<QMHashBox>("\"" + std::string(40, 'f') + "\"");
    EXPECT_TRUE(std::holds_alternative<QMStringHash>(box.value()));
    EXPECT_EQ(box.container(), std::string(40, 'f'));
    EXPECT_THROW(decodeWithFullErrorDescription<QMHashBox>("[]"), JSONDecoderError);
}

TEST(QMExecutableHashInfo, Decoding) {
    const std::string sha64(64, 'e');
    const QMCertificateData certificate(*SHA256Hash::fromHexStr(sha64), "Example Corp", true);
    // In the outer record a missing key and null both mean an absent field, and unknown keys are
    // ignored; MD5Hash is one, since key names are case-sensitive. A hash of the wrong length
    // still decodes, to a present but empty hash. A certificate is stricter: a null sha or
    // subject, or a missing validCert, fails the whole decoding.
    struct Case {
        std::string json;
        std::optional<QMExecutableHashInfo> expected;  // none: the decoding fails
    } cases[] = {
        {R"({})", QMExecutableHashInfo()},
        {R"({"md5Hash":"1234"})", QMExecutableHashInfo(MD5Hash())},
        {R"({"md5Hash":null,"sha256Hash":null,"cdhash":null,"qmHash":null,"certificatesData":null})",
         QMExecutableHashInfo()},
        {R"({"MD5Hash":"x","other":1})", QMExecutableHashInfo()},
        {R"({"qmHash":"abc","cdhash":")" + std::string(40, 'c') + R"("})",
         QMExecutableHashInfo(std::nullopt, std::nullopt, *CDHash::fromHexStr(std::string(40, 'c')),
                              QMStringHash::fromHexStrWithoutSizeCheck("abc"))},
        {R"({"certificatesData":[]})", QMExecutableHashInfo(std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt, std::vector<QMCertificateData>{})},
        {R"({"certificatesData":[{"sha":")" + sha64 + R"(","subject":"EXAMPLE CORP","validCert":true}]})",
         QMExecutableHashInfo(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::vector<QMCertificateData>{certificate})},
        {R"({"md5Hash":5})", std::nullopt},
        {R"({"certificatesData":{}})", std::nullopt},
        {R"({"certificatesData":[{"sha":"","subject":"x"}]})", std::nullopt},
        {R"({"certificatesData":[{"sha":"","subject":"x","validCert":1}]})", std::nullopt},
        {R"({"certificatesData":[{"sha":"","subject":null,"validCert":true}]})", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"qmHash":5})", std::nullopt},
        {R"({"cdhash":[]})", std::nullopt},
        {R"({"certificatesData":[null]})", std::nullopt},
        {R"({"certificatesData":[{"sha":5,"subject":"x","validCert":true}]})", std::nullopt},
        {R"({"certificatesData":[{"sha":null,"subject":"x","validCert":true}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.expected) {
            // Certificates compare by subject, so this table cannot notice a wrong sha;
            // DecodingFixesTheHashLength checks the hash itself.
            EXPECT_EQ(decodeWithFullErrorDescription<QMExecutableHashInfo>(c.json), *c.expected);
        } else {
            EXPECT_THROW(decodeWithFullErrorDescription<QMExecutableHashInfo>(c.json), JSONDecoderError);
        }
    }
    const auto md5Only = decodeWithFullErrorDescription<QMExecutableHashInfo>(R"({"md5Hash":"1234"})");
    ASSERT_TRUE(md5Only.md5Hash);
    EXPECT_TRUE(md5Only.md5Hash->isEmpty());
    EXPECT_FALSE(md5Only.sha256Hash || md5Only.cdhash || md5Only.qmHash || md5Only.certificatesData);
}

TEST(QMCertificateData, DecodingFixesTheHashLength) {
    const auto short63 = decodeWithFullErrorDescription<QMCertificateData>(
        R"({"sha":")" + std::string(63, 'a') + R"(","subject":"S","validCert":false})");
    EXPECT_TRUE(short63.sha256Hash.isEmpty());
    const auto lower64 = decodeWithFullErrorDescription<QMCertificateData>(
        R"({"sha":")" + std::string(64, 'a') + R"(","subject":"S","validCert":true})");
    EXPECT_EQ(lower64.sha256Hash.container(), std::string(64, 'A'));
    EXPECT_TRUE(lower64.isValid);
}

TEST(QMExecutableHashInfo, EncodingRoundTrips) {
    // Checked construction has already upper-cased the letters, so decoding gives the same text
    // back. An unchecked lower-case one would return changed.
    const QMExecutableHashInfo onlySha(std::nullopt, *SHA256Hash::fromHexStr(std::string(64, 'd')));
    EXPECT_EQ(decodeWithFullErrorDescription<QMExecutableHashInfo>(onlySha.toJSON().dump()), onlySha);
    // The lower-case q survives because a kind without a size is not upper-cased on decoding.
    const QMExecutableHashInfo full(
        *MD5Hash::fromHexStr(std::string(32, '1')), std::nullopt, *CDHash::fromHexStr(std::string(40, '2')),
        QMStringHash::fromHexStrWithoutSizeCheck("q"),
        std::vector<QMCertificateData>{QMCertificateData(SHA256Hash(), "A", false)});
    EXPECT_EQ(decodeWithFullErrorDescription<QMExecutableHashInfo>(full.toJSON().dump()), full);
}

}  // namespace
}  // namespace qm
