/*
 * Holds the answer decoders to the strict decoder by running both on the same text and comparing
 * the results. Each result is flattened into a list of texts, with a failure as a single entry
 * that starts with "error: ", so one comparison covers values, order and failure wording. The case
 * tables also state whether an input must fail, which catches a mistake that both sides share.
 * Small builders compose the JSON texts, and larger answers come from shared fixtures.
 */
#include "shared/models/QMApiApplicationFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/models/testing/QMModelFixtures.h"

namespace qm {
namespace {

// Everything a converted file holds, server identifiers and the transaction kind included.
std::string describe(const QMApplicationFile& file) {
    // For the default text of fileText the numbers read 17, the transaction kind, then 0 -1
    // 1048576.
    return std::to_string(file.applicationFileId()) + " " +
           std::to_string(static_cast<int>(file.transactionType())) + " " +
           std::to_string(file.relatedAppFileId()) + " " + std::to_string(file.minSize()) + " " +
           std::to_string(file.maxSize()) + " " + (file.isInvalidApplicationFile() ? "invalid " : "") +
           file.description();
}

// What the strict decoder and the conversion give: the files, or the failure text.
std::vector<std::string> strictly(const std::string& body) {
    // Converts the records one by one after a full strict decode, which is the result the fast
    // path has to match.
    std::vector<std::string> result;
    try {
        for (const auto& wire :
             decodeWithFullErrorDescription<std::vector<QMApiApplicationFileLowercase>>(body))
            result.push_back(describe(QMApplicationFile(wire)));
    } catch (const JSONDecoderError& error) {
        // Assigns instead of appending, so a failure leaves exactly one entry whatever was
        // collected before.
        result = {std::string("error: ") + error.what()};
    }
    return result;
}

std::vector<std::string> answered(const std::string& body) {
    std::vector<std::string> result;
    try {
        // Has the same form as strictly, so the two lists can be compared directly. Exceptions of
        // other types are not caught and fail the test.
        for (const auto& file : decodeApplicationFilesAnswer(body)) result.push_back(describe(file));
    } catch (const JSONDecoderError& error) {
        result = {std::string("error: ") + error.what()};
    }
    return result;
}

// One file whose fields are the given JSON texts, in the server's order; `extra` goes first.
std::string fileText(const std::string& fullPath = R"("/Applications/Tool.app/Contents/MacOS/tool")",
                     const std::string& applicationFileId = "17", const std::string& transactionType = "1",
                     const std::string& extra = "") {
    // The arguments are pasted in as raw JSON, so a text must bring its own quotes, and extra must
    // end with a comma. The certificate line uses the delimiter j because its text contains a
    // closing parenthesis followed by a quote, which would end a plain raw string too early.
    return "{" + extra + R"("applicationFileId":)" + applicationFileId + R"(,"fullPath":)" + fullPath +
           R"j(,"hash":"0123456789abcdef0123456789abcdef","cert":"Developer ID Application: Maker (TEAM)",)j"
           R"("processPath":"","applicationId":"8c1f-app","installedBy":"/usr/sbin/installer",)"
           R"("minSize":-1,"maxSize":1048576,"transactionType":)" +
           transactionType + R"(,"relatedAppFileId":0})";
}

TEST(ApplicationFilesAnswer, ReadsAndRejectsExactlyWhatTheStrictDecoderDoesWithItsFailureText) {
    const std::string file = fileText();
    const struct {
        const char* name;
        std::string body;
        bool fails;
    } cases[] = {
        {"the answer of a page", test::applicationFilesFixture(50, false).dump(), false},
        {"an empty list with spaces", " [ \n\t] \r\n", false},
        {"spaces between every token", "[ " + fileText() + " ,\n" + fileText(R"("/a")", "18") + " ]", false},
        {"short escapes", "[" + fileText(R"("\/Applications\/A \"b\" \\c\n\t\b\f\r")") + "]", false},
        {"a unicode escape", "[" + fileText(R"("/Applications/Caf\u00e9.app/\ud83d\ude00")") + "]", false},
        {"text beyond ASCII", "[" + fileText("\"/Applications/Caf\xC3\xA9.app\"") + "]", false},
        {"text that is not UTF-8", "[" + fileText("\"/Applications/Caf\xC3\x28.app\"") + "]", true},
        {"a control character in a text", "[" + fileText("\"/a\tb\"") + "]", true},
        {"an unknown escape", "[" + fileText(R"("/a\qb")") + "]", true},
        {"a repeated key: the last counts",
         "[" + fileText("\"/second\"", "17", "1", R"("fullPath":"/first",)") + "]", false},
        {"a repeated key whose first value is null",
         "[" + fileText("\"/second\"", "17", "1", R"("fullPath":null,)") + "]", false},
        {"unknown keys of every kind",
         "[" +
             fileText(R"("/a")", "17", "1",
                      R"("s":"x","i":-3,"t":true,"f":false,"n":null,"d":2.5,"o":{"a":[1]},)") +
             "]",
         false},
        {"a whole number written with a fraction", "[" + fileText(R"("/a")", "17.0") + "]", false},
        {"a whole number written with an exponent", "[" + fileText(R"("/a")", "1e2") + "]", false},
        {"a number with a fraction", "[" + fileText(R"("/a")", "17.5") + "]", true},
        {"a number beyond 64 bits", "[" + fileText(R"("/a")", "9223372036854775808") + "]", true},
        {"the smallest 64-bit number", "[" + fileText(R"("/a")", "-9223372036854775808") + "]", false},
        {"minus zero", "[" + fileText(R"("/a")", "-0") + "]", false},
        {"a leading zero", "[" + fileText(R"("/a")", "017") + "]", true},
        {"a text where a number belongs", "[" + fileText(R"("/a")", R"("17")") + "]", true},
        {"a number where a text belongs", "[" + fileText("17") + "]", true},
        {"null where a text belongs", "[" + fileText("null") + "]", true},
        {"an unlisted transaction code", "[" + fileText(R"("/a")", "17", "7") + "]", false},
        {"the removal code", "[" + fileText(R"("/a")", "17", "2") + "]", false},
        {"a missing key", R"([{"applicationFileId":1,"fullPath":"/a"}])", true},
        {"an empty object", "[{}]", true},
        {"a trailing comma", "[" + file + ",]", true},
        {"an unterminated list", "[" + file, true},
        {"something after the list", "[" + file + "]x", true},
        {"a NUL after the list", "[" + file + "]" + std::string(1, '\0'), true},
        {"a byte order mark", "\xEF\xBB\xBF[" + file + "]", false},
        {"an object instead of a list", file, true},
        {"nothing", "", true},
        {"null", "null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = strictly(c.body);
        EXPECT_EQ(answered(c.body), expected);
        // A single decoded file also gives one entry, so the size alone does not show a failure;
        // rfind with position 0 tests whether the entry starts with the prefix.
        EXPECT_EQ(expected.size() == 1 && expected.front().rfind("error: ", 0) == 0, c.fails);
    }
}

std::vector<std::string> describePackages(const std::vector<QMApplicationPackage>& packages) {
    std::vector<std::string> result;
    for (const auto& package : packages) {
        // Each package gives a line with its id and stated count, followed by its files indented
        // by two spaces. The count is the one the server sent, so it may differ from the number of
        // file lines.
        result.push_back(package.applicationId() + " " + std::to_string(package.appFileCount()));
        for (const auto& file : package.applicationFiles()) result.push_back("  " + describe(file));
    }
    return result;
}

template <class PackageWire>
std::vector<std::string> packagesStrictly(const std::string& body) {
    // The wire type selects the key style here, as the flag does in packagesAnswered.
    try {
        std::vector<QMApplicationPackage> packages;
        for (const auto& wire : decodeWithFullErrorDescription<std::vector<PackageWire>>(body))
            packages.emplace_back(wire);
        return describePackages(packages);
    } catch (const JSONDecoderError& error) {
        return {std::string("error: ") + error.what()};
    }
}

std::vector<std::string> packagesAnswered(const std::string& body, bool pascalCase) {
    try {
        return describePackages(decodeApplicationPackagesAnswer(body, pascalCase));
    } catch (const JSONDecoderError& error) {
        return {std::string("error: ") + error.what()};
    }
}

TEST(ApplicationPackagesAnswer, ReadsAndRejectsExactlyWhatTheStrictDecoderDoesInEitherKeyStyle) {
    // Used as the second of two file lists under a repeated key whose first list is empty, so the
    // package must end up with these two files.
    const std::string files = "[" + fileText() + "," + fileText(R"("/b")", "18") + "]";
    const std::string oddFiles = "[" + fileText(R"("/Caf\u00e9")") + "]";
    const struct {
        const char* name;
        std::string body;
        bool fails;
    } cases[] = {
        {"the answer of a page", test::applicationPackagesFixture(60, false, 7).dump(), false},
        {"no packages", "[]", false},
        {"a package without files", R"([{"applicationId":"a","appFileCount":0,"applicationFiles":[]}])",
         false},
        {"unknown keys and a repeated file list",
         R"([{"x":1,"applicationId":"a","applicationFiles":[],"appFileCount":2,"applicationFiles":)" + files +
             "}]",
         false},
        {"a file the plain reader does not take",
         R"([{"applicationId":"a","appFileCount":1,"applicationFiles":)" + oddFiles + "}]", false},
        {"a package without its files", R"([{"applicationId":"a","appFileCount":0}])", true},
        {"a file without its keys", R"([{"applicationId":"a","appFileCount":1,"applicationFiles":[{}]}])",
         true},
        {"an empty package", "[{}]", true},
        {"a package that is not closed", R"([{"applicationId":"a","appFileCount":0,"applicationFiles":[])",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table uses camelCase throughout; PascalCase is covered after the loop.
        const auto expected = packagesStrictly<QMApiApplicationPackageLowercase>(c.body);
        EXPECT_EQ(packagesAnswered(c.body, false), expected);
        EXPECT_EQ(expected.size() == 1 && expected.front().rfind("error: ", 0) == 0, c.fails);
    }
    // The PascalCase answer of built-in applications, and camelCase keys where PascalCase belongs.
    const std::string pascal = test::applicationPackagesFixture(60, true, 7).dump();
    EXPECT_EQ(packagesAnswered(pascal, true), packagesStrictly<QMApiApplicationPackage>(pascal));
    const std::string camel = test::applicationPackagesFixture(3, false, 1).dump();
    // Both sides must refuse the wrong key style, and with the same text.
    EXPECT_EQ(packagesAnswered(camel, true), packagesStrictly<QMApiApplicationPackage>(camel));
    // The comparison above would also hold if both sides accepted the input, so the failure is
    // checked separately. A failed decode gives one entry, so front() has something to return.
    EXPECT_EQ(packagesAnswered(camel, true).front().rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace qm
