#include "shared/elevation/Authorization.h"

#include <gtest/gtest.h>

#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthorizationDangerous.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using test::AuthorizationDatabaseDriver;
using Call = AuthorizationServicesHooks::Call;
using Delegates = std::vector<std::pair<std::string, std::int64_t>>;

// Rules "r1" to "r3", a public right with earlier entries, and a private
// right the configuration sends to the direct edit.
class AuthorizationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AuthorizationDatabaseDriver::writeDefaultRights({
            {"r1", AuthorizationDictionary{{"class", "allow"}}},
            {"r2", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}},
            {"r3", AuthorizationDictionary{{"class", "deny"}}},
            {"it's", AuthorizationDictionary{{"class", "allow"}}},
            {"public.right", AuthorizationDictionary{{"class", "evaluate-mechanisms"},
                                                     {"mechanisms", AuthorizationArray{"builtin:x"}},
                                                     {"group", "staff"}}},
            {"system.sharepoints.",
             AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 30}, {"tries", 3}}},
        });
        configuration.rights = {{1, "public.right"}, {2, "system.sharepoints."}};
        configuration.systemPrivateRights = {2};
    }

    std::vector<std::string> lines(const std::string& level) const { return logger->messages(level); }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<AuthorizationDatabaseDriver> driver = std::make_shared<AuthorizationDatabaseDriver>();
    ScopedAuthorizationServicesHooks hooks{driver};
    ElevationConfiguration configuration;
};

TEST_F(AuthorizationTest, CreationFailsWhenThePlatformGivesNoAuthorization) {
    driver->failCreation(-60008);
    try {
        Authorization authorization(configuration);
        FAIL() << "no error thrown";
    } catch (const AuthorizationError& error) {
        EXPECT_EQ(std::string(error.what()), "Authorization Initialization Failed");
        EXPECT_EQ(error, AuthorizationError());
    }
}

TEST_F(AuthorizationTest, ReadingAMissingRightGivesAnEmptyDefinitionAndADebugLine) {
    EXPECT_EQ(Authorization::getRightDefinition("no.such.right"), Authorization::Definition{});
    EXPECT_EQ(lines("debug"),
              (std::vector<std::string>{"Authorization: No Right Definition found for no.such.right"}));
    EXPECT_TRUE(lines("error").empty());

    driver->failCall(Call::rightGet, -60008);
    EXPECT_EQ(Authorization::getRightDefinition("r1"), std::nullopt);
    EXPECT_EQ(lines("error").back(),
              "Authorization: Error converting Right Definition to dictionary. Name: r1");
}

TEST_F(AuthorizationTest, WritesAndRemovalsLogTheirStatus) {
    Authorization authorization(configuration);
    driver->failCall(Call::rightSet, -60005, "bad");
    driver->failCall(Call::rightRemove, -60002, "bad");

    EXPECT_TRUE(authorization.setRight("good", {{"class", "allow"}}));
    EXPECT_FALSE(authorization.setRight("bad", {{"class", "allow"}}));
    authorization.removeRight("good");
    authorization.removeRight("bad");
    EXPECT_FALSE(authorization.setRight(std::string("nul\0name", 8), {}));

    EXPECT_EQ(lines("debug"), (std::vector<std::string>{
                                  "Authorization: Successfully updated Auth Plugin right named good",
                                  "Authorization: Successfully removed Auth Plugin right good",
                              }));
    EXPECT_EQ(lines("error"), (std::vector<std::string>{
                                  "Authorization: Cannot set authorization rights for bad. Error -60005",
                                  "Authorization: Cannot remove authorization right for bad. Error -60002",
                                  "Authorization: Error converting Auth Right to string. Name: " +
                                      std::string("nul\0name", 8),
                              }));
}

TEST_F(AuthorizationTest, APublicRightGetsTheThreeEntryRuleDefinitionDroppingItsEarlierEntries) {
    Authorization authorization(configuration);
    EXPECT_TRUE(authorization.setRuleDelegates("public.right", {"r2", "r1"}));
    EXPECT_EQ(Authorization::getRightDefinition("public.right"),
              (Authorization::Definition{
                  {"class", "rule"}, {"k-of-n", 1}, {"rule", AuthorizationArray{"r2", "r1"}}}));
    EXPECT_EQ(driver->writtenRights(), (std::vector<std::string>{"public.right"}));
}

TEST_F(AuthorizationTest, APrivateRightIsEditedDirectlyAndNeverReachesTheServices) {
    Authorization authorization(configuration);
    EXPECT_TRUE(authorization.setRuleDelegates("system.sharepoints.", {"r1", "r3"}));
    EXPECT_EQ(driver->writes(), 0);
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.sharepoints."),
              (Delegates{{"r1", 0}, {"r3", 1}}));
    // The direct edit shows through the services.
    EXPECT_EQ(Authorization::getRightDefinition("system.sharepoints."),
              (Authorization::Definition{
                  {"class", "rule"}, {"k-of-n", 1}, {"rule", AuthorizationArray{"r1", "r3"}}}));
}

TEST_F(AuthorizationTest, ARightOutsideTheConfigurationGoesThroughTheServicesWhateverItsName) {
    configuration.rights = {{1, "public.right"}};
    configuration.systemPrivateRights = {2};
    Authorization authorization(configuration);
    EXPECT_TRUE(authorization.setRuleDelegates("system.sharepoints.", {"r1"}));
    EXPECT_EQ(driver->writtenRights(), (std::vector<std::string>{"system.sharepoints."}));
}

TEST_F(AuthorizationTest, APrivateRightWithoutADatabaseFileFails) {
    Authorization authorization(configuration);
    ASSERT_TRUE(Authorization::getRightDefinition("r1"));  // the file exists from here on
    std::filesystem::rename(authorizationDatabasePath(), authorizationDatabasePath() + ".away");
    AuthorizationDangerous database;
    EXPECT_FALSE(database.open());
    EXPECT_FALSE(std::filesystem::exists(authorizationDatabasePath()));
}

// --- Direct edits ---

class AuthorizationDangerousTest : public AuthorizationTest {
  protected:
    void SetUp() override {
        AuthorizationTest::SetUp();
        Authorization authorization(configuration);
        ASSERT_TRUE(authorization.setRuleDelegates("system.sharepoints.", {"r2"}));
        ASSERT_TRUE(database.open());
        rowsBefore = AuthorizationDatabaseDriver::rules();
        delegatesBefore = AuthorizationDatabaseDriver::delegates();
    }

    AuthorizationDangerous database;
    std::vector<test::AuthorizationRuleRow> rowsBefore;
    std::vector<test::AuthorizationDelegateRow> delegatesBefore;
};

TEST_F(AuthorizationDangerousTest, ThreeRulesBecomeRowsOrderedZeroOneTwoAndTheRowARuleRow) {
    ASSERT_TRUE(AuthorizationDatabaseDriver::execute(
        "UPDATE rules SET class = 1, kofn = NULL, timeout = 30, flags = 4, tries = 3, 'group' = 'admin' "
        "WHERE name = 'system.sharepoints.'"));
    EXPECT_TRUE(database.replaceDelegates("system.sharepoints.", {"r3", "r1", "r2"}));
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.sharepoints."),
              (Delegates{{"r3", 0}, {"r1", 1}, {"r2", 2}}));
    const auto row = AuthorizationDatabaseDriver::rule("system.sharepoints.").value();
    EXPECT_EQ(row.ruleClass, 2);
    EXPECT_EQ(row.kofn, 1);
    EXPECT_EQ(row.flags, 0);
    EXPECT_EQ(row.timeout, std::nullopt);
    EXPECT_EQ(row.tries, std::nullopt);
    EXPECT_EQ(row.group, std::nullopt);
}

TEST_F(AuthorizationDangerousTest, AMissingRuleOrRightChangesNothing) {
    struct Case {
        std::string right;
        std::vector<std::string> rules;
        std::string line;
    };
    const Case cases[] = {
        {"system.sharepoints.",
         {"r1", "missing", "r3"},
         "AuthorizationDangerous: Rule id for missing not found."},
        {"no.such.right", {"r1"}, "AuthorizationDangerous: Rule id for no.such.right not found."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(database.replaceDelegates(c.right, c.rules)) << c.right;
        EXPECT_EQ(lines("debug").back(), c.line);
        EXPECT_EQ(AuthorizationDatabaseDriver::rules(), rowsBefore);
        EXPECT_EQ(AuthorizationDatabaseDriver::delegates(), delegatesBefore);
    }
}

TEST_F(AuthorizationDangerousTest, NoRulesRemovesTheDelegatesAndRewritesTheRow) {
    EXPECT_TRUE(database.replaceDelegates("system.sharepoints.", {}));
    EXPECT_TRUE(AuthorizationDatabaseDriver::delegatesOf("system.sharepoints.").empty());
    EXPECT_EQ(AuthorizationDatabaseDriver::rule("system.sharepoints.")->ruleClass, 2);
}

TEST_F(AuthorizationDangerousTest, QuotedNamesAreOnlyNames) {
    EXPECT_EQ(database.getRuleId("it's"), AuthorizationDatabaseDriver::rule("it's")->id);
    EXPECT_EQ(database.getRuleId("x' OR '1'=='1"), std::nullopt);
    EXPECT_EQ(lines("debug").back(), "AuthorizationDangerous: Id for rule x' OR '1'=='1 not found.");
    database.updateRule("x' OR name LIKE '%");
    EXPECT_EQ(AuthorizationDatabaseDriver::rules(), rowsBefore);
    EXPECT_TRUE(database.replaceDelegates("system.sharepoints.", {"it's"}));
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.sharepoints."), (Delegates{{"it's", 0}}));
    EXPECT_EQ(AuthorizationDatabaseDriver::rule("r2")->ruleClass, 1);
}

TEST_F(AuthorizationDangerousTest, AnInsertFailingMidwayKeepsThePreviousDelegates) {
    ASSERT_TRUE(
        AuthorizationDatabaseDriver::execute("CREATE TRIGGER refuse BEFORE INSERT ON delegates_map WHEN "
                                             "NEW.ord = 1 BEGIN SELECT RAISE(ABORT, 'full'); "
                                             "END"));
    const auto id = AuthorizationDatabaseDriver::rule("system.sharepoints.")->id;
    const auto r3 = AuthorizationDatabaseDriver::rule("r3")->id;
    EXPECT_FALSE(database.replaceDelegates("system.sharepoints.", {"r1", "r3"}));
    EXPECT_EQ(AuthorizationDatabaseDriver::delegates(), delegatesBefore);
    EXPECT_EQ(AuthorizationDatabaseDriver::rules(), rowsBefore);
    EXPECT_EQ(lines("debug").back(), "AuthorizationDangerous: Can't add delegate " + std::to_string(r3) +
                                         " for rule " + std::to_string(id) + " (order 1).");
}

}  // namespace
}  // namespace qm
