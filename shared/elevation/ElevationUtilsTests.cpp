/*
 * Pins the built-in configuration: its counts, its numbering, its lists and the exact text of its
 * rule definitions. The tests build it through makeDefaultElevationConfiguration() and compare the
 * result partly with literal values and partly with the source table, so a changed table row
 * usually calls for new numbers here. The rule makers and jsonText() are also called directly, the
 * latter with input that cannot be written. No state is carried from one test to the next.
 */
#include "shared/elevation/ElevationUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "shared/elevation/AuthPluginMechanisms.h"
#include "shared/elevation/testing/ElevationConfigurationPrinting.h"

namespace qm {
namespace {

using nlohmann::json;
using Indexes = std::vector<std::int64_t>;

// Literal numbers catch accidental edits to the table, while the loops tie each index back to its
// row. Reordering rows would satisfy the loop over the rights but break the fixed indexes further
// down.
TEST(ElevationUtils, TheBuiltInConfigurationHasTheTablesRowsAndLists) {
    const auto configuration = makeDefaultElevationConfiguration();
    EXPECT_EQ(configuration.version, 2);
    EXPECT_EQ(configuration.rights.size(), 27u);
    EXPECT_EQ(configuration.rules.size(), 10u);
    EXPECT_EQ(configuration.delegatesMap.size(), 27u);
    EXPECT_EQ(configuration.skippedApplications.size(), 3u);
    EXPECT_EQ(configuration.allowedApplications.size(), 5u);

    // Rights are numbered by row, rules by first appearance.
    for (std::size_t row = 0; row < builtInAuthRights().size(); ++row)
        EXPECT_EQ(configuration.rights.at(static_cast<std::int64_t>(row)), builtInAuthRights()[row].name);
    // Position in this list is the expected index. The first three come from row 0 and the fourth
    // from row 1; is-lpadmin and lpadmin-quillmark first appear in row 8, entitled in row 12,
    // entitled-admin in row 14, the password rule in row 18 and entitled-admin-nonshared in row
    // 21.
    const std::vector<std::string> rules{"is-root",
                                         "is-admin",
                                         "quillmark-auth",
                                         "quillmark-auth-nonshared",
                                         "is-lpadmin",
                                         "lpadmin-quillmark",
                                         "entitled",
                                         "entitled-admin",
                                         "quillmark-auth-nonshared-password",
                                         "entitled-admin-nonshared"};
    for (std::size_t index = 0; index < rules.size(); ++index)
        EXPECT_EQ(configuration.rules.at(static_cast<std::int64_t>(index)), rules[index]);

    EXPECT_EQ(configuration.delegatesMap.at(8), (Indexes{0, 4, 5}));
    // Row 13 is com.apple.DiskManagement.internal., whose rules are is-root, is-admin, entitled
    // and quillmark-auth. The 6 before the 2 shows that the list follows the row and is not
    // sorted.
    EXPECT_EQ(configuration.delegatesMap.at(13), (Indexes{0, 1, 6, 2}));
    EXPECT_EQ(configuration.delegatesMap.at(21), (Indexes{0, 9, 3}));
    EXPECT_EQ(configuration.delegatesMap.at(18), (Indexes{8}));
    // Every list names the row's rules in the row's order.
    for (std::size_t row = 0; row < builtInAuthRights().size(); ++row) {
        // Translates the indexes back into names, so this check holds whatever numbers the rules
        // were given.
        std::vector<std::string> names;
        for (const auto index : configuration.delegatesMap.at(static_cast<std::int64_t>(row)))
            names.push_back(configuration.rules.at(index));
        EXPECT_EQ(names, builtInAuthRights()[row].ruleNames) << row;
    }

    // The rows of system.sharepoints. and com.apple.DiskManagement.internal., counted from 0.
    EXPECT_EQ(configuration.systemPrivateRights, (std::set<std::int64_t>{4, 13}));
    EXPECT_EQ(configuration.rightsThatRequireUI,
              (std::set<std::int64_t>{6, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 24, 25, 26}));
    // A map is walked in ascending key order, so the result is sorted even though the definition
    // at 3 is made before the one at 2.
    std::vector<std::int64_t> defined;
    for (const auto& [index, text] : configuration.quillMarkRuleDefinitions) defined.push_back(index);
    EXPECT_EQ(defined, (Indexes{2, 3, 5, 8}));
    EXPECT_EQ(configuration.skippedApplications,
              (std::set<std::string>{
                  "/System/Applications/System Settings.app", "/System/Library/CoreServices/AddPrinter.app",
                  "/System/Library/PrivateFrameworks/AOSKit.framework/Versions/A/XPCServices/"
                  "com.apple.iCloudHelper.xpc"}));
    EXPECT_EQ(configuration.allowedApplications,
              (std::set<std::string>{"/System/Library/CoreServices/Setup Assistant.app",
                                     "/System/Library/PrivateFrameworks/SystemAdministration.framework",
                                     "/usr/libexec/mdmclient", "/Applications/Quillmark.app",
                                     "/System/Library/CoreServices/Software Update.app/Contents/Resources/"
                                     "SoftwareUpdateConfigData"}));
}

TEST(ElevationUtils, BuiltTwiceGivesEqualConfigurations) {
    EXPECT_EQ(makeDefaultElevationConfiguration(), makeDefaultElevationConfiguration());
    // Compares the encoded text as well, which also covers the order in which keys and elements
    // are written.
    EXPECT_EQ(makeDefaultElevationConfiguration().toJSON().dump(),
              makeDefaultElevationConfiguration().toJSON().dump());
}

// The definitions are compared as strings, so a space, another key order or another mechanism
// order counts as a difference. The keys are expected in alphabetical order, not in the order the
// rule makers list them.
TEST(ElevationUtils, RuleDefinitionsAreCompactJSONWithSortedKeys) {
    const auto definitions = makeDefaultElevationConfiguration().quillMarkRuleDefinitions;
    const std::string mechanisms =
        R"(["QuillmarkAuthPlugin:invoke","builtin:reset-password,privileged","builtin:authenticate,privileged"])";
    // Each text is put together from the part before the mechanisms, the shared array text and the
    // part after it. Rules 2 and 3 differ solely in the value of shared.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {2, R"({"class":"evaluate-mechanisms","mechanisms":)" + mechanisms + R"(,"shared":true})"},
        {3, R"({"class":"evaluate-mechanisms","mechanisms":)" + mechanisms + R"(,"shared":false})"},
        {5, R"({"allow-root":false,"class":"user","group":"_lpadmin","mechanisms":)" + mechanisms +
                R"(,"shared":false})"},
        {8, R"({"allow-root":false,"class":"user","group":"admin","mechanisms":)" + mechanisms +
                R"(,"password-only":true,"session-owner":false,"shared":false})"},
    };
    for (const auto& [rule, text] : cases) EXPECT_EQ(definitions.at(rule), text) << rule;
    // The same definition as the first case, spelled out without the shared mechanisms string, so
    // the complete stored text can be read in one place.
    EXPECT_EQ(definitions.at(2),
              R"({"class":"evaluate-mechanisms","mechanisms":["QuillmarkAuthPlugin:invoke",)"
              R"("builtin:reset-password,privileged","builtin:authenticate,privileged"],"shared":true})");
}

TEST(ElevationUtils, TheRuleMakersNameTheirRules) {
    EXPECT_EQ(makeMechanismsRule("x", true).first, "x");
    EXPECT_EQ(makeMechanismsRule("x", true).second["mechanisms"], json(authPluginMechanisms()));
    EXPECT_EQ(makeLpadminRule().first, "lpadmin-quillmark");
    EXPECT_EQ(makePasswordOnlyRule().first, "quillmark-auth-nonshared-password");
    EXPECT_EQ(authPluginMechanisms(),
              (std::vector<std::string>{"QuillmarkAuthPlugin:invoke", "builtin:reset-password,privileged",
                                        "builtin:authenticate,privileged"}));
}

// The byte 0xFF cannot occur in UTF-8, so the JSON library refuses to write the string. The
// library's exception must arrive as an ElevationUtilsError.
TEST(ElevationUtils, ADefinitionThatCannotBeWrittenIsAGenerationError) {
    try {
        jsonText(json{{"group", "\xFF"}});
        FAIL() << "written";
    } catch (const ElevationUtilsError& error) {
        EXPECT_EQ(error.errorCase(), ElevationUtilsError::Case::generationError);
        // rfind with position 0 can match just at the start, so this tests for a prefix. What
        // follows is the library's own wording, which is left open.
        EXPECT_EQ(error.errorDescription().rfind("The rule definition could not be written. ", 0), 0u)
            << error.errorDescription();
    }
}

}  // namespace
}  // namespace qm
